#!/usr/bin/env bash
# Runs the sample pushes of tools/demo-pushes.jsonl through the host against a
# local wake server and draws, in input order, the banner the phone would show
# for each, with a caption saying what happened to it. Everything it makes (a
# throwaway CA, the server's certificate, logs) lives in a temporary directory
# that is removed on exit, and the server is stopped on every way out.
# Exits 0 only if the host ran cleanly and every push was shown exactly once.
#
# Usage: tools/demo.sh BUILD_DIR    (BUILD_DIR holds RavelwickWake and
#                                    tools/wake-server)
set -euo pipefail

if [[ $# -ne 1 || $1 == -h || $1 == --help ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
tools_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
host="$build_dir/RavelwickWake"
server="$build_dir/tools/wake-server"
for program in "$host" "$server"; do
  [[ -x $program ]] || { echo "demo: $program is missing; build it first" >&2; exit 1; }
done
for tool in openssl python3 timeout; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ravelwick-demo.XXXXXX")
server_pid=
stop_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

# A CA that exists for this run only, and a server certificate for 127.0.0.1.
"$tools_dir/make-local-ca.sh" "$work" "Ravelwick demo CA"

# The server reads its standard input from this script, so it stops by itself
# even if the script is killed before its trap can run; --max-seconds bounds
# it in any case.
coproc WAKE_SERVER {
  exec "$server" --cert "$work/server.pem" --key "$work/server.key" --port 0 \
    --max-seconds 120 --stop-on-stdin-eof 2>"$work/server.log"
}
server_pid=$WAKE_SERVER_PID
if ! read -r -t 10 -u "${WAKE_SERVER[0]:-}" port || [[ ! $port =~ ^[0-9]+$ ]]; then
  echo "demo: the wake server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

sed "s|@ORIGIN@|https://127.0.0.1:$port|g" "$tools_dir/demo-pushes.jsonl" >"$work/pushes.jsonl"
host_status=0
timeout 90 "$host" --ca-file "$work/ca.pem" <"$work/pushes.jsonl" >"$work/shown.jsonl" ||
  host_status=$?
stop_server
if [[ $host_status -ne 0 ]]; then
  echo "demo: RavelwickWake exited with status $host_status" >&2
fi

render_status=0
python3 - "$tools_dir" "$work/pushes.jsonl" "$work/shown.jsonl" "$work/server.log" <<'PYTHON' || render_status=$?
import json
import sys
from urllib.parse import urlsplit

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from banner import banner  # noqa: E402  (tools/banner.py)

pushes_path, shown_path, log_path = sys.argv[2:]

def sent_body(payload):
    alert = payload.get("aps", {}).get("alert")
    return alert if isinstance(alert, str) else (alert or {}).get("body", "")

def what_it_is(payload):
    if payload.get("rvk") != "wake":
        return "ordinary push"
    origin = payload.get("o", "")
    return f"wake push, server at {urlsplit(origin).path or '/'}"

def what_happened(shown):
    # The phone's own account of the push, as it prints it on each line.
    if shown.get("rewritten"):
        return "rewritten by the extension"
    why = shown.get("why") or {}
    return f"shown as sent ({why.get('code', '?')}: {why.get('detail', '')})"

pushes = {}
with open(pushes_path, encoding="utf-8") as lines:
    for number, line in enumerate(lines, 1):
        if line.strip():
            pushes[number] = json.loads(line)

shown_by_line = {}
with open(shown_path, encoding="utf-8") as lines:
    for line in lines:
        try:
            shown = json.loads(line)
            shown_by_line.setdefault(shown["line"], []).append(shown)
        except (ValueError, KeyError, TypeError):
            print(f"demo: unexpected host output: {line.rstrip()}", file=sys.stderr)

shown_once = 0
for number, payload in pushes.items():
    print(f"Push {number}: {what_it_is(payload)}")
    deliveries = shown_by_line.get(number, [])
    for shown in deliveries:
        print("\n".join(banner(shown)))
    if not deliveries:
        print("  ✗ NOT SHOWN")
    elif len(deliveries) > 1:
        print(f"  ✗ shown {len(deliveries)} times")
    else:
        shown_once += 1
        print(f"  ✓ {what_happened(deliveries[0])}")
    print()

print("The wake server saw:")
with open(log_path, encoding="utf-8", errors="replace") as lines:
    for line in lines:
        if " -> " in line:
            print("  " + line.rstrip().removeprefix("wake-server: "))
print(f"\n{shown_once} of {len(pushes)} pushes shown exactly once.")
sys.exit(0 if shown_once == len(pushes) else 1)
PYTHON
[[ $host_status -eq 0 && $render_status -eq 0 ]]
