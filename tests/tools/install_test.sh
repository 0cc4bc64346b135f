#!/usr/bin/env bash
# The install into a temporary prefix: the program, its string catalog, the
# team's tools and the manual page where they belong; then the prefix moved
# elsewhere and the program run from there (nothing of it points back into
# the build tree or the prefix it was installed to).
# Usage: tests/tools/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ravelwick-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >"$work/install.log"
for file in bin/RavelwickWake bin/ravelwickwake-make-local-ca bin/ravelwickwake-provider-token \
  share/ravelwickwake/Localizable.xcstrings share/man/man1/RavelwickWake.1; do
  [[ -f "$work/installed/$file" ]] || { echo "install_test: $file is not installed" >&2; exit 1; }
done
for program in bin/RavelwickWake bin/ravelwickwake-make-local-ca bin/ravelwickwake-provider-token; do
  [[ -x "$work/installed/$program" ]] || { echo "install_test: $program is not executable" >&2; exit 1; }
done
if ! grep -q 'RavelwickWake \\- run a notification service extension' \
  "$work/installed/share/man/man1/RavelwickWake.1"; then
  echo "install_test: the manual page has no NAME line" >&2
  exit 1
fi

mv "$work/installed" "$work/moved"
"$source/tools/try-installed.sh" "$work/moved/bin" "$build/tools/wake-server"
