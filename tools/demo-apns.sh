#!/usr/bin/env bash
# Sends a wake push to the phone the way a wake server's push client does:
# over HTTP/2 (curl --http2) to the phone's push-service endpoint on a loopback
# port, signed with a provider token made for this run. The phone's extension
# reports the push seen to a local wake server, which answers that 3 texts
# wait, and the banner the person would see is drawn. A second push, whose
# token is two hours old, shows a refusal. Everything it makes (a throwaway CA
# and certificate, the provider key, logs) lives in a temporary directory that
# is removed on exit, and the phone and the server are stopped on every way
# out. Exits 0 only if the wake push was accepted and shown rewritten once,
# the stale one refused and never shown, and the phone stopped cleanly.
#
# Usage: tools/demo-apns.sh BUILD_DIR    (BUILD_DIR holds RavelwickWake and
#                                         tools/wake-server)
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
  [[ -x $program ]] || { echo "demo-apns: $program is missing; build it first" >&2; exit 1; }
done
for tool in openssl python3 timeout curl; do
  command -v "$tool" >/dev/null || { echo "demo-apns: $tool is not installed" >&2; exit 1; }
done
curl --version | grep -qw HTTP2 || { echo "demo-apns: this curl cannot speak HTTP/2" >&2; exit 1; }

# What the wake server's push client is configured with.
device_token=5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592
topic=com.example.ravelwick
key_id=DEMOKEY123
team_id=DEMOTEAM45

work=$(mktemp -d "${TMPDIR:-/tmp}/ravelwick-demo-apns.XXXXXX")
server_pid=
phone_pid=
stop() {  # stop PID_VARIABLE: ends that process and waits for it
  local pid=${!1}
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf -v "$1" ''
}
trap 'stop phone_pid; stop server_pid; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

# A CA that exists for this run only, and a certificate it signs for
# 127.0.0.1, which both the wake server and the phone's endpoint present.
"$tools_dir/make-local-ca.sh" "$work" "Ravelwick demo CA"
# The provider's signing key, as the push service would issue it (.p8).
"$tools_dir/provider-token.sh" key "$work/provider.p8"

coproc WAKE_SERVER {
  exec "$server" --cert "$work/server.pem" --key "$work/server.key" --port 0 \
    --max-seconds 120 --stop-on-stdin-eof 2>"$work/server.log"
}
# shellcheck disable=SC2034  # read through ${!1} in stop()
server_pid=$WAKE_SERVER_PID
if ! read -r -t 10 -u "${WAKE_SERVER[0]:-}" server_port || [[ ! $server_port =~ ^[0-9]+$ ]]; then
  echo "demo-apns: the wake server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

# The phone, listening as the push service does on a port of its choosing;
# timeout bounds it should this script be killed before its trap runs.
timeout 90 "$host" --apns 127.0.0.1:0 \
  --apns-certificate "$work/server.pem" --apns-key "$work/server.key" \
  --device-token "$device_token" --topic "$topic" \
  --provider-key "$work/provider.p8" --key-id "$key_id" --team-id "$team_id" \
  --ca-file "$work/ca.pem" >"$work/shown.jsonl" 2>"$work/phone.log" &
phone_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^RavelwickWake: taking pushes on 127\.0\.0\.1 port \([0-9]*\)$/\1/p' \
    "$work/phone.log")
  [[ -n $port ]] && break
  kill -0 "$phone_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "demo-apns: the phone did not start:" >&2
  cat "$work/phone.log" >&2
  exit 1
fi

# One push as the wake server's push client sends it. The token goes in a
# header file, so that it shows in no process list. Prints "STATUS APNS-ID
# REASON"; the reason is empty when the push was accepted.
send() {  # send ISSUED_AT PAYLOAD
  (
    umask 077
    printf 'authorization: bearer %s\n' \
      "$("$tools_dir/provider-token.sh" token "$work/provider.p8" "$key_id" "$team_id" "$1")" \
      >"$work/authorization"
  )
  local status=000
  rm -f "$work/reply.headers" "$work/reply.body"
  status=$(curl --http2 --silent --show-error --max-time 20 --cacert "$work/ca.pem" \
    -H @"$work/authorization" -H "apns-topic: $topic" -H "apns-push-type: alert" \
    -H "apns-priority: 10" --data-binary "$2" --dump-header "$work/reply.headers" \
    --output "$work/reply.body" --write-out '%{http_code}' \
    "https://127.0.0.1:$port/3/device/$device_token") || true
  rm -f "$work/authorization"
  local apns_id
  apns_id=$(sed -n 's/^apns-id: *\([^[:space:]]*\).*/\1/Ip' "$work/reply.headers" 2>/dev/null) ||
    true
  local reason
  reason=$({ python3 -c 'import json,sys; print(json.load(sys.stdin).get("reason", ""))' \
    <"$work/reply.body"; } 2>/dev/null || true)
  echo "${status:-000} ${apns_id:--} $reason"
}

wake_push='{"aps":{"alert":{"title":"Texts waiting","body":"Your texts are ready to go out."},'
wake_push+='"mutable-content":1,"thread-id":"wake"},"rvk":"wake",'
wake_push+="\"o\":\"https://127.0.0.1:$server_port/waiting/3\",\"d\":\"device-4f2a\",\"r\":\"receipt-2001\"}"

echo "The wake server's push client sends, over HTTP/2 to 127.0.0.1 port $port:"
echo "  POST /3/device/${device_token:0:8}… apns-push-type: alert, token issued now"
read -r wake_status wake_id wake_reason < <(send "$(date +%s)" "$wake_push")
echo "  -> $wake_status apns-id: $wake_id${wake_reason:+ reason: $wake_reason}"
echo "  POST /3/device/${device_token:0:8}… apns-push-type: alert, token issued 2 hours ago"
read -r stale_status stale_id stale_reason < <(send "$(($(date +%s) - 7200))" "$wake_push")
echo "  -> $stale_status apns-id: $stale_id${stale_reason:+ reason: $stale_reason}"
echo

# The reply goes out when the push is accepted; the banner comes once the
# extension has heard from the wake server.
for _ in $(seq 300); do
  [[ -s $work/shown.jsonl || $wake_status != 200 ]] && break
  sleep 0.1
done
phone_status=0
kill -TERM "$phone_pid"
wait "$phone_pid" || phone_status=$?
phone_pid=
stop server_pid

render_status=0
python3 - "$tools_dir" "$work/shown.jsonl" "$wake_id" "$stale_id" <<'PYTHON' || render_status=$?
import json
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from banner import banner  # noqa: E402  (tools/banner.py)

shown_path, wake_id, stale_id = sys.argv[2:]
shown = []
with open(shown_path, encoding="utf-8") as lines:
    for line in lines:
        try:
            shown.append(json.loads(line))
        except ValueError:
            print(f"demo-apns: unexpected phone output: {line.rstrip()}", file=sys.stderr)

print("The phone shows:")
wake = [push for push in shown if push.get("apnsId") == wake_id]
for push in wake:
    print("\n".join(banner(push)))
ok = len(wake) == 1 and wake[0].get("via") == "extension"
if not wake:
    print("  ✗ the wake push was NOT SHOWN")
elif len(wake) > 1:
    print(f"  ✗ the wake push was shown {len(wake)} times")
elif ok:
    print("  ✓ the wake push, rewritten by the extension with the wake server's count")
else:
    print("  ✗ the wake push was shown as sent: the extension did not rewrite it")
if any(push.get("apnsId") == stale_id for push in shown):
    print("  ✗ the refused push was shown")
    ok = False
else:
    print("  ✓ the refused push: never shown")
if len(shown) != len(wake):
    print(f"  ✗ {len(shown) - len(wake)} other pushes shown")
    ok = False
sys.exit(0 if ok else 1)
PYTHON

echo
echo "The wake server saw:"
sed -n 's/^wake-server: \(.* -> .*\)$/  \1/p' "$work/server.log"
grep -v '^RavelwickWake: taking pushes' "$work/phone.log" >&2 || true

ok=1
[[ $wake_status == 200 ]] || { echo "demo-apns: the wake push got $wake_status" >&2; ok=0; }
[[ $stale_status == 403 && $stale_reason == ExpiredProviderToken ]] ||
  { echo "demo-apns: the stale push got $stale_status $stale_reason" >&2; ok=0; }
[[ $phone_status -eq 143 ]] ||
  { echo "demo-apns: RavelwickWake exited with status $phone_status" >&2; ok=0; }
[[ $ok -eq 1 && $render_status -eq 0 ]]
