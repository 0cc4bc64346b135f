#!/usr/bin/env bash
# Installs the Debian packages a build needs, if any is missing. As root it
# runs apt-get; otherwise it prints the apt-get line to run and fails.
# Usage: tools/install-dependencies.sh [build|test|check|bench|package|format]...
#        tools/install-dependencies.sh npm-checkers DIRECTORY
# The second form, run by the tests, installs the npm checkers the tests
# read the phone's records with (har-validator for the HAR, junit2json for
# the JUnit report) into DIRECTORY (under the build tree), once.
# ("har-validator" names the same form.)
set -euo pipefail

if [[ "${1:-}" == npm-checkers || "${1:-}" == har-validator ]]; then
  directory=${2:?install-dependencies: npm-checkers needs a directory}
  [[ -f "$directory/node_modules/har-validator/package.json" &&
     -f "$directory/node_modules/junit2json/package.json" ]] && exit 0
  if ! command -v npm >/dev/null; then
    echo "install-dependencies: npm is missing; the HAR and JUnit checks are skipped" >&2
    exit 0
  fi
  mkdir -p "$directory"
  exec npm install --prefix "$directory" --no-audit --no-fund --no-save --silent \
    har-validator@5.1.5 junit2json@4.0.0
fi

packages=(
  g++ cmake ninja-build pkg-config make ca-certificates openssl python3
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev liburiparser-dev libicu-dev
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libnghttp2-dev curl help2man
)
for extra in "$@"; do
  case "$extra" in
    build) ;;
    # The HAR validator's runtime: any node with npm will do (a machine may
    # carry its own, whose package conflicts with Debian's npm).
    test) command -v npm >/dev/null || packages+=(nodejs npm) ;;
    check) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(clang libbenchmark-dev nginx nghttp2-client curl time gnuplot-nox) ;;
    # The Debian package's library dependencies are computed by
    # dpkg-shlibdeps (dpkg-dev), which reads the program with file.
    package) packages+=(dpkg-dev file) ;;
    format) packages+=(clang-format git) ;;
    *) echo "install-dependencies: unknown set '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
