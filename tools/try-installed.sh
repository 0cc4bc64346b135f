#!/usr/bin/env bash
# Tries an installed phone: its version, then a wake push rewritten by the
# extension against the demo wake server, with the push's text in German so
# that the string catalog is known to be found where the program is
# installed. Everything it makes lives in a temporary directory, removed on
# exit; the server is stopped on every way out. Exits 0 only when the push
# was rewritten with the translated text.
#
# Usage: tools/try-installed.sh BINDIR WAKE_SERVER
#   BINDIR       where RavelwickWake and ravelwickwake-make-local-ca are (/usr/bin)
#   WAKE_SERVER  the demo wake server (BUILD_DIR/tools/wake-server)
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 BINDIR WAKE_SERVER" >&2
  exit 2
fi
bindir=$1
server=$2
phone="$bindir/RavelwickWake"

"$phone" --version | head -n 1
work=$(mktemp -d "${TMPDIR:-/tmp}/ravelwick-installed.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"$bindir/ravelwickwake-make-local-ca" "$work/ca" "Ravelwick installed CA"
coproc WAKE_SERVER {
  exec "$server" --cert "$work/ca/server.pem" --key "$work/ca/server.key" --port 0 \
    --max-seconds 60 --stop-on-stdin-eof 2>"$work/server.log"
}
server_pid=$WAKE_SERVER_PID
if ! read -r -t 10 -u "${WAKE_SERVER[0]:-}" port || [[ ! $port =~ ^[0-9]+$ ]]; then
  echo "try-installed: the wake server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

push='{"aps":{"alert":{"body":"Your texts are ready to go out."},"mutable-content":1},'
push+="\"rvk\":\"wake\",\"o\":\"https://127.0.0.1:$port/waiting/3\",\"d\":\"device-1\",\"r\":\"receipt-1\"}"
shown=$(echo "$push" | LANG=de_DE.UTF-8 timeout 60 "$phone" --ca-file "$work/ca/ca.pem" --strict)
echo "$shown"
python3 - "$shown" <<'PYTHON'
import json
import sys

shown = json.loads(sys.argv[1])
if shown.get("rewritten") is not True:
    sys.exit(f"try-installed: the wake push was not rewritten: {shown.get('why')}")
body = shown.get("body", "")
# German, from the installed catalog: the English text means it was not found.
if "3" not in body or "waiting" in body:
    sys.exit(f"try-installed: the text is not the catalog's German: {body!r}")
PYTHON
echo "try-installed: a wake push rewritten by $phone"
