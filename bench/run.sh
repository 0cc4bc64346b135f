#!/usr/bin/env bash
# Measures the phone (the host and the extension process it starts) against
# the bare network round trip, side by side in one run: a release build of its
# own, a local nginx over TLS (HTTP/1.1 and HTTP/2, throwaway CA and
# certificate made here) that answers every seen report with a fixed
# {"waiting":3}, a server that holds each answer (bench/held_server.py, behind
# nginx and on its own) to keep the host's window full, and the peers curl and
# h2load speaking to the same server. The phone is measured taking pushes on
# standard input and through its push-service endpoint (--apns, with a
# provider key and token made here). Prints one table and writes it to
# bench/results.md, with the 100,000-push burst drawn beside it in
# bench/burst.png (gnuplot).
#
# Everything it makes lives in a temporary directory removed on exit; nginx
# and the holding server run in this script's process group, listen on
# 127.0.0.1 only, and are stopped on every way out; so is every phone, with
# the driver that started it.
#
# Usage: bench/run.sh    (environment: BENCH_BUILD_DIR, default build-bench;
#                         JOBS, the build's parallel jobs, default nproc;
#                         BENCH_QUICK=1 for fewer rounds while iterating,
#                         written beside the committed figures, to
#                         bench/results-quick.md and bench/burst-quick.png,
#                         which git ignores)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$repo/build-bench}
jobs=${JOBS:-$(nproc)}
results=$repo/bench/results.md
picture=burst.png

if [[ ${BENCH_QUICK:-0} == 1 ]]; then
  # A quick run's figures are no record: they never replace the committed ones.
  results=$repo/bench/results-quick.md
  picture=burst-quick.png
  cold_runs=10 warm_rounds=2 throughput_rounds=2 burst_total=20000
else
  cold_runs=40 warm_rounds=7 throughput_rounds=5 burst_total=100000
fi
warm_pushes=2000
# Pushes per round for the warm rows through --apns.
warm_apns_pushes=500
throughput_pushes=20000
# Requests in flight for the steady throughput rows, ours and libcurl's: as
# many as h2load -c4 -m10 keeps.
steady_in_flight=40
burst_first=1000
# The fullest window: ten windows' worth of pushes whose answers are held.
held_pushes=640
held_seconds=0.25

for tool in cmake nginx curl h2load openssl python3 gnuplot; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done

# --- Release build ----------------------------------------------------------
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DRAVELWICK_TESTS=OFF -DRAVELWICK_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target RavelwickWake in-process-benchmark bench-driver \
  bench-apns-driver curl-multi-peer relay-floor >/dev/null
host=$build/RavelwickWake
driver=$build/bench/bench-driver
apnsdriver=$build/bench/bench-apns-driver
inprocess=$build/bench/in-process-benchmark
curlpeer=$build/bench/curl-multi-peer
relayfloor=$build/bench/relay-floor

# --- Certificates and server ------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/ravelwick-bench.XXXXXX")
nginx_pid=
held_pid=
# stop_background VAR: ends the background process whose pid VAR holds, if
# any, waits for it and clears VAR.
stop_background() {
  local -n pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
stop_server() { stop_background nginx_pid; }
stop_held_server() { stop_background held_pid; }
# A driver whose phone does not end with its input (--apns) runs in the
# background, so that a stop signal reaches the trap at once; ending the
# driver ends its phone.
measuring_pid=
stop_measuring() { stop_background measuring_pid; }
measure() {  # measure FILE COMMAND...: appends COMMAND's standard output to FILE
  local file=$1 status=0
  shift
  "$@" >>"$file" &
  measuring_pid=$!
  wait "$measuring_pid" || status=$?
  measuring_pid=
  return "$status"
}
trap 'stop_measuring; stop_server; stop_held_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

# A CA that exists for this run only, and a server certificate for 127.0.0.1.
"$repo/tools/make-local-ca.sh" "$work" "Ravelwick bench CA"
# The host trusts the system store plus the local CA; curl gets the same set
# as one file, and once the local CA alone.
system_bundle=/etc/ssl/certs/ca-certificates.crt
cat "$system_bundle" "$work/ca.pem" >"$work/system-and-local.pem"

python3 "$repo/bench/held_server.py" "$held_seconds" "$work/server.pem" "$work/server.key" \
  "$work/held-ports" &
held_pid=$!
for _ in $(seq 50); do
  [[ -s $work/held-ports ]] && break
  kill -0 "$held_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -s $work/held-ports ]] || { echo "bench: the holding server did not start" >&2; exit 1; }
read -r held_plain_port held_tls_port <"$work/held-ports"

start_nginx() {
  local port=$1
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 4;
worker_rlimit_nofile 65536;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  # One connection carries a whole run.
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /api/v1/wake/seen {
      default_type application/json;
      return 200 '{"waiting":3}';
    }
    # The same answer, held: the holding server's plain listener behind.
    location = /held/api/v1/wake/seen {
      proxy_pass http://127.0.0.1:$held_plain_port;
      proxy_http_version 1.1;
    }
    location / { return 404; }
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -sS --max-time 2 --cacert "$work/ca.pem" -o /dev/null \
      "https://127.0.0.1:$port/" 2>/dev/null; then
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_server
  return 1
}
port=
for _ in $(seq 10); do
  candidate=$((20000 + RANDOM % 40000))
  if start_nginx "$candidate"; then port=$candidate; break; fi
done
[[ -n $port ]] || { echo "bench: nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
origin="https://127.0.0.1:$port"
url="$origin/api/v1/wake/seen"

printf '{"d":"bench-device","r":"r1"}' >"$work/body.json"
printf '{"aps":{"alert":{"title":"Ravelwick","body":"Texts are waiting"},"mutable-content":1},"rvk":"wake","o":"%s","d":"bench-device","r":"r1"}\n' \
  "$origin" >"$work/push.jsonl"

# The banner language for every host run: the development language, English
# (a "C" locale names no language).
export LC_ALL=C.UTF-8
host_command=("$host" --ca-file "$work/ca.pem")
curl_common=(curl -sS -o /dev/null -H "Content-Type: application/json"
             --data-binary "@$work/body.json")

# A wrong answer must never be timed: one push first, checked.
shown=$("${host_command[@]}" <"$work/push.jsonl")
[[ $shown == *'"via":"extension"'*'3 texts are waiting'* ]] ||
  { echo "bench: the host did not rewrite the push: $shown" >&2; exit 1; }

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# h2load prints durations with units; this turns one into microseconds.
to_microseconds() {
  awk -v value="$1" 'BEGIN {
    if (value ~ /us$/) { sub(/us$/, "", value); print value + 0 }
    else if (value ~ /ms$/) { sub(/ms$/, "", value); print value * 1000 }
    else if (value ~ /s$/) { sub(/s$/, "", value); print value * 1000000 }
    else print value }'
}

echo "bench: measuring against $url" >&2
# Other work on the machine moves every figure: the load averages (1, 5 and 15
# minutes) as measuring starts and as it ends go in the header.
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- 1. Cold push -----------------------------------------------------------
echo "bench: cold push, $cold_runs interleaved rounds" >&2
cold=$("$driver" cold "$cold_runs" "$work/push.jsonl" -- "${host_command[@]}" \
  --- "${curl_common[@]}" --cacert "$work/system-and-local.pem" "$url" \
  --- "${curl_common[@]}" --cacert "$work/ca.pem" "$url")
# Each line: wall us, CPU us, peak RSS KiB, private peak KiB of the process,
# of its largest child (the extension process; 0 for curl).
read -r cold_host_us cold_host_cpu cold_host_kb cold_host_private cold_extension_private \
  <<<"$(sed -n 1p <<<"$cold")"
read -r cold_curl_bundle_us cold_curl_bundle_cpu cold_curl_bundle_kb cold_curl_bundle_private _ \
  <<<"$(sed -n 2p <<<"$cold")"
read -r cold_curl_local_us cold_curl_local_cpu cold_curl_local_kb cold_curl_local_private _ \
  <<<"$(sed -n 3p <<<"$cold")"
# The same with a banner that varies by count (Polish): plural rules, and so
# ICU, are loaded on demand.
cold_polish=$(LC_ALL=pl_PL.UTF-8 "$driver" cold "$((cold_runs / 2))" "$work/push.jsonl" \
  -- "${host_command[@]}" --- "${curl_common[@]}" --cacert "$work/ca.pem" "$url")
read -r cold_polish_us cold_polish_cpu _ _ cold_polish_private <<<"$(sed -n 1p <<<"$cold_polish")"
read -r cold_polish_curl_us cold_polish_curl_cpu _ cold_polish_curl_private _ \
  <<<"$(sed -n 2p <<<"$cold_polish")"

# --- 1b. Cold push in a running phone ----------------------------------------
# Every push finds no extension process (each ends as soon as it is idle):
# arrival to shown line through a new extension from the launcher, a fresh
# TLS connection and the exchange. Beside it the floor: the same fresh
# connection and POST from a libcurl already running, back to back and, as
# the phone's pushes come, each after a quiet spell. Per round the median
# push; the median of the rounds.
echo "bench: cold push in a running phone, $warm_rounds rounds of $cold_runs pushes" >&2
: >"$work/idle-en" && : >"$work/idle-pl" && : >"$work/idle-floor" && : >"$work/idle-quiet"
for _ in $(seq "$warm_rounds"); do
  "$driver" idle "$cold_runs" "$origin" -- "${host_command[@]}" --extension-idle 0 >>"$work/idle-en"
  LC_ALL=pl_PL.UTF-8 "$driver" idle "$cold_runs" "$origin" \
    -- "${host_command[@]}" --extension-idle 0 >>"$work/idle-pl"
  "$curlpeer" cold "$cold_runs" "$url" "$work/ca.pem" >>"$work/idle-floor"
  "$curlpeer" quiet "$cold_runs" "$url" "$work/ca.pem" >>"$work/idle-quiet"
done
idle_en_us=$(awk '{print $2}' "$work/idle-en" | median)
idle_pl_us=$(awk '{print $2}' "$work/idle-pl" | median)
idle_floor_us=$(awk '{print $2}' "$work/idle-floor" | median)
idle_quiet_us=$(awk '{print $2}' "$work/idle-quiet" | median)
# Beside each round's times: the launcher's private footprint and the
# extension's peak during one push (KiB).
idle_launcher_kb=$(awk '{print $4}' "$work/idle-en" | median)
idle_extension_kb=$(awk '{print $5}' "$work/idle-en" | median)
idle_pl_extension_kb=$(awk '{print $5}' "$work/idle-pl" | median)

# --- 1c. The same through the push-service endpoint (--apns) ------------------
# The phone takes pushes over HTTP/2 as the push service's provider API does,
# with its endpoint certificate from the bench CA and a provider key and token
# made here; the driver holds one connection to it open and times each push
# from its request going out to its shown line.
"$repo/tools/provider-token.sh" key "$work/provider.p8"
(umask 077 && "$repo/tools/provider-token.sh" token "$work/provider.p8" BENCHKEY01 BENCHTEAM1 \
  >"$work/provider.token")
device_token=5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592
topic=com.example.ravelwick.bench
apns_phone=("$host" --apns 127.0.0.1:0 --apns-certificate "$work/server.pem"
            --apns-key "$work/server.key" --device-token "$device_token" --topic "$topic"
            --provider-key "$work/provider.p8" --key-id BENCHKEY01 --team-id BENCHTEAM1
            --ca-file "$work/ca.pem")
apns_client=("$work/ca.pem" "$work/provider.token" "$device_token" "$topic")
echo "bench: cold push through --apns, $warm_rounds rounds of $cold_runs pushes" >&2
: >"$work/apns-idle-en" && : >"$work/apns-idle-pl"
for _ in $(seq "$warm_rounds"); do
  measure "$work/apns-idle-en" "$apnsdriver" idle "$cold_runs" "$origin" "${apns_client[@]}" \
    -- "${apns_phone[@]}" --extension-idle 0
  measure "$work/apns-idle-pl" env LC_ALL=pl_PL.UTF-8 "$apnsdriver" idle "$cold_runs" "$origin" \
    "${apns_client[@]}" -- "${apns_phone[@]}" --extension-idle 0
done
apns_idle_en_us=$(awk '{print $2}' "$work/apns-idle-en" | median)
apns_idle_pl_us=$(awk '{print $2}' "$work/apns-idle-pl" | median)
apns_launcher_kb=$(awk '{print $4}' "$work/apns-idle-en" | median)
apns_idle_extension_kb=$(awk '{print $5}' "$work/apns-idle-en" | median)

# --- 2. Warm latency --------------------------------------------------------
echo "bench: warm latency, $warm_rounds interleaved rounds of $warm_pushes pushes" >&2
: >"$work/warm-host" && : >"$work/warm-h2load" && : >"$work/warm-curl" && : >"$work/warm-pipe"
: >"$work/warm-relay" && : >"$work/warm-handoff" && : >"$work/warm-pl"
for _ in $(seq "$warm_rounds"); do
  "$driver" latency "$warm_pushes" "$origin" -- "${host_command[@]}" >>"$work/warm-host"
  # The Polish banner beside the English one, as many pushes in each round.
  LC_ALL=pl_PL.UTF-8 "$driver" latency "$warm_pushes" "$origin" -- "${host_command[@]}" \
    >>"$work/warm-pl"
  "$driver" echo "$warm_pushes" -- cat >>"$work/warm-pipe"
  "$driver" echo "$warm_pushes" -- "$driver" relay >>"$work/warm-relay"
  "$curlpeer" latency "$warm_pushes" "$url" "$work/ca.pem" >>"$work/warm-curl"
  "$curlpeer" handoff "$warm_pushes" "$url" "$work/ca.pem" >>"$work/warm-handoff"
  h2load -c1 -m1 -n"$warm_pushes" -d "$work/body.json" -H 'content-type: application/json' \
    "$url" >"$work/h2load.out"
  grep -q " $warm_pushes succeeded" "$work/h2load.out" ||
    { cat "$work/h2load.out" >&2; echo "bench: h2load failed" >&2; exit 1; }
  to_microseconds "$(awk '/^time for request:/ {print $6}' "$work/h2load.out")" >>"$work/warm-h2load"
done
warm_mean_us=$(awk '{print $1}' "$work/warm-host" | median)
warm_p99_us=$(awk '{print $3}' "$work/warm-host" | median)
warm_h2load_us=$(median <"$work/warm-h2load")
warm_pipe_us=$(awk '{print $1}' "$work/warm-pipe" | median)
warm_relay_us=$(awk '{print $1}' "$work/warm-relay" | median)
warm_curl_us=$(awk '{print $1}' "$work/warm-curl" | median)
warm_curl_p99_us=$(awk '{print $3}' "$work/warm-curl" | median)
warm_handoff_us=$(awk '{print $1}' "$work/warm-handoff" | median)
warm_extension_kb=$(awk '{print $5}' "$work/warm-host" | median)

# The warm push through --apns in both languages: the extension stays and
# its connection to the server is reused.
echo "bench: warm push through --apns, $warm_rounds rounds of $warm_apns_pushes pushes" >&2
: >"$work/warm-apns-en" && : >"$work/warm-apns-pl"
for _ in $(seq "$warm_rounds"); do
  measure "$work/warm-apns-en" "$apnsdriver" latency "$warm_apns_pushes" "$origin" \
    "${apns_client[@]}" -- "${apns_phone[@]}"
  measure "$work/warm-apns-pl" env LC_ALL=pl_PL.UTF-8 "$apnsdriver" latency "$warm_apns_pushes" \
    "$origin" "${apns_client[@]}" -- "${apns_phone[@]}"
done
warm_pl_us=$(awk '{print $1}' "$work/warm-pl" | median)
warm_apns_en_us=$(awk '{print $1}' "$work/warm-apns-en" | median)
warm_apns_pl_us=$(awk '{print $1}' "$work/warm-apns-pl" | median)
warm_apns_extension_kb=$(awk '{print $5}' "$work/warm-apns-en" | median)

# --- 3. Throughput ----------------------------------------------------------
echo "bench: throughput, $throughput_rounds interleaved rounds of $throughput_pushes pushes" >&2
: >"$work/tp-host" && : >"$work/tp-h2load" && : >"$work/tp-curl"
for _ in $(seq "$throughput_rounds"); do
  "$driver" throughput "$throughput_pushes" "$origin" -- "${host_command[@]}" >>"$work/tp-host"
  "$curlpeer" throughput "$throughput_pushes" 40 "$url" "$work/ca.pem" >>"$work/tp-curl"
  h2load -c4 -m10 -n"$throughput_pushes" -d "$work/body.json" -H 'content-type: application/json' \
    "$url" >"$work/h2load.out"
  grep -q " $throughput_pushes succeeded" "$work/h2load.out" ||
    { cat "$work/h2load.out" >&2; echo "bench: h2load failed" >&2; exit 1; }
  awk '/^finished in/ {print $4}' "$work/h2load.out" >>"$work/tp-h2load"
done
tp_host=$(median <"$work/tp-host")
tp_h2load=$(median <"$work/tp-h2load")
tp_curl=$(median <"$work/tp-curl")

# --- 3b. Steady throughput and its CPU ----------------------------------------
# The phone and bare libcurl with the same concurrency, each kept at
# $steady_in_flight requests in flight after an unrecorded warm-up: pushes
# (requests) per second, and the CPU time per push of the phone's whole
# process tree (per process and thread) and of the libcurl process. Beside
# them the same libcurl behind a relay of two processes as the phone's
# (bench/RelayFloor.cpp), driven and counted as the phone is, with and
# without JSON messages.
echo "bench: steady throughput, $throughput_rounds interleaved rounds of $throughput_pushes pushes, $steady_in_flight in flight" >&2
: >"$work/steady-host" && : >"$work/steady-curl"
: >"$work/steady-relay" && : >"$work/steady-relay-json"
for _ in $(seq "$throughput_rounds"); do
  "$driver" steady "$throughput_pushes" "$steady_in_flight" "$origin" -- "${host_command[@]}" \
    >>"$work/steady-host"
  "$curlpeer" steady "$throughput_pushes" "$steady_in_flight" "$url" "$work/ca.pem" \
    >>"$work/steady-curl"
  "$driver" steady "$throughput_pushes" "$steady_in_flight" "$origin" -- "$relayfloor" "$url" \
    "$work/ca.pem" >>"$work/steady-relay"
  "$driver" steady "$throughput_pushes" "$steady_in_flight" "$origin" -- "$relayfloor" "$url" \
    "$work/ca.pem" --json >>"$work/steady-relay-json"
done

# --- 4. Bursts ---------------------------------------------------------------
# Each line: extension private peak KiB, host private peak KiB, most in
# flight, host + extension VmHWM after the first pushes and after all (KiB),
# their private footprints then (KiB), extension processes seen, seconds.
echo "bench: burst, $burst_total pushes written at once" >&2
read -r burst_extension_kb burst_host_kb burst_in_flight burst_first_kb burst_total_kb \
  burst_first_private_kb burst_total_private_kb burst_processes burst_seconds <<<"$("$driver" burst "$burst_total" "$burst_first" \
  "$work/burst.series" "$origin" -- "${host_command[@]}")"
echo "bench: the same burst with every exchange written to --har" >&2
read -r _ _ _ har_first_kb har_total_kb har_first_private_kb har_total_private_kb \
  har_processes har_seconds <<<"$("$driver" burst "$burst_total" "$burst_first" - "$origin" -- \
  "${host_command[@]}" --har "$work/burst.har")"
har_entries=$(grep -c '"_push"' "$work/burst.har" || true)
echo "bench: the window held full, $held_pushes pushes answered after ${held_seconds}s" >&2
most_held() { curl -sS --max-time 5 "http://127.0.0.1:$held_plain_port/most-held"; }
most_held >/dev/null
read -r held_h2_extension_kb _ _ _ _ _ _ held_h2_processes _ <<<"$("$driver" burst \
  "$held_pushes" "$held_pushes" - "$origin/held" -- "${host_command[@]}")"
held_h2_most=$(most_held)
read -r held_h1_extension_kb _ _ _ _ _ _ held_h1_processes _ <<<"$("$driver" burst \
  "$held_pushes" "$held_pushes" - "https://127.0.0.1:$held_tls_port" -- "${host_command[@]}")"
held_h1_most=$(most_held)
stop_held_server

# The picture beside the table.
gnuplot <<EOF
set terminal pngcairo size 1000,560 font ",11" noenhanced
set output "$repo/bench/$picture"
set title "$burst_total wake pushes written at once to one host (nginx on loopback, HTTP/2)"
set xlabel "seconds since the first push was written"
set ylabel "private footprint, MiB (RssAnon + RssShmem)"
set y2label "pushes in flight (written to the host, not yet read back)"
set yrange [0:*]
set y2range [0:*]
set ytics nomirror
set y2tics
set key top right
set grid
plot "$work/burst.series" using 1:(\$2/1024) axes x1y1 with lines lw 2 title "extension process", \\
     "$work/burst.series" using 1:(\$3/1024) axes x1y1 with lines lw 2 title "host", \\
     "$work/burst.series" using 1:4 axes x1y2 with lines lw 1 title "pushes in flight (right)"
EOF

# --- 5. In-process costs ----------------------------------------------------
echo "bench: in-process steps" >&2
"$inprocess" --benchmark_format=json --benchmark_min_time=0.2 >"$work/inprocess.json" 2>/dev/null

load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- Table --------------------------------------------------------------------
python3 - "$results" "$work/inprocess.json" "$work/steady-host" "$work/steady-curl" \
  "$work/steady-relay" "$work/steady-relay-json" <<EOF
import json, sys

results, inprocess, steady_host, steady_curl, steady_relay, steady_relay_json = sys.argv[1:7]
def ms(us): return f"{float(us) / 1000:.2f} ms"
def us(value): return f"{float(value):.1f} µs"
def mib(kb): return f"{float(kb) / 1024:.1f} MiB"
def seconds(value): return f"{value} s"
def per_second(value): return f"{float(value):.0f}/s"
def ratio(a, b): return float(a) / float(b)

rows = []
def row(figure, ours, peer, value, target, met):
    verdict = "—" if target == "context" else ("yes" if met else "**no**")
    rows.append((figure, ours, peer, value, target, verdict))

# A row of ours against peer, both written by unit; the ratio may be at most
# bound (or, with at_least, must be at least it), or the row is context when
# there is none.
def compare(figure, ours, peer, unit, bound=None, at_least=False):
    r = ratio(ours, peer)
    if bound is None:
        target, met = "context", True
    elif at_least:
        target, met = f"≥ {bound}", r >= bound
    else:
        target, met = f"≤ {bound}", r <= bound
    row(figure, unit(ours), unit(peer), f"{r:.2f}", target, met)

# The median round of those given as lines of numbers, ordered by the
# column "by": the middle round (the mean of the two middle ones), so that a
# round's parts still add up to its whole.
def median_round(path, by):
    with open(path) as f:
        rounds = sorted((list(map(float, line.split())) for line in f if line.strip()),
                        key=lambda r: r[by])
    middle = len(rounds) // 2
    if len(rounds) % 2:
        return rounds[middle]
    return [(a + b) / 2 for a, b in zip(rounds[middle - 1], rounds[middle])]

def median_of(path, column):
    return median_round(path, column)[column]

compare("Cold push wall, vs curl with the same anchors", $cold_host_us, $cold_curl_bundle_us, ms, 0.5)
compare("Cold push wall, vs curl with the local CA alone", $cold_host_us, $cold_curl_local_us, ms, 1.2)
compare("Cold push CPU (user + sys, host and extension process), vs curl with the local CA alone", $cold_host_cpu, $cold_curl_local_cpu, ms, 1.2)
compare("  cold push CPU, vs curl with the same anchors", $cold_host_cpu, $cold_curl_bundle_cpu, ms)
compare("Cold push: the extension process's private footprint peak, vs curl's (local CA alone)", $cold_extension_private, $cold_curl_local_private, mib, 1.0)
compare("  the same, vs curl's with the same anchors", $cold_extension_private, $cold_curl_bundle_private, mib)
compare("  the host's own private footprint peak, vs curl's (local CA alone)", $cold_host_private, $cold_curl_local_private, mib)
compare("  peak RSS of the largest process (shared libraries' pages too), vs curl (local CA alone)", $cold_host_kb, $cold_curl_local_kb, mib)
compare("  Polish banner (ICU loaded on demand), wall vs curl with the local CA alone", $cold_polish_us, $cold_polish_curl_us, ms)
compare("  Polish banner, CPU vs curl with the local CA alone", $cold_polish_cpu, $cold_polish_curl_cpu, ms)
compare("  Polish banner, the extension's private footprint vs curl's", $cold_polish_private, $cold_polish_curl_private, mib)
compare("Cold push in a running phone (no extension process), arrival to shown line, vs curl's whole cold POST (local CA alone)", $idle_en_us, $cold_curl_local_us, ms, 0.3)
compare("  the same vs the floor: a fresh TLS connection and the POST from a running libcurl", $idle_en_us, $idle_floor_us, ms, 1.5)
compare("  the same vs that floor after the same quiet spell (0.1 s idle before each request)", $idle_en_us, $idle_quiet_us, ms)
compare("  floor after the quiet spell, vs the floor back to back", $idle_quiet_us, $idle_floor_us, ms)
compare("  the same with a Polish banner, vs English", $idle_pl_us, $idle_en_us, ms, 1.1)
compare("Cold push through --apns in a running phone (no extension process), request sent over the open HTTP/2 connection to shown line, vs curl's whole cold POST (local CA alone)", $apns_idle_en_us, $cold_curl_local_us, ms, 0.3)
compare("  the same vs the floor: a fresh TLS connection and the POST from a running libcurl", $apns_idle_en_us, $idle_floor_us, ms, 1.5)
compare("  the same with a Polish banner, vs English", $apns_idle_pl_us, $apns_idle_en_us, ms, 1.1)
compare("Extension process's private footprint peak during one exchange, cold push in a running phone, vs curl's (local CA alone)", $idle_extension_kb, $cold_curl_local_private, mib, 1.0)
compare("  the same with a Polish banner", $idle_pl_extension_kb, $cold_curl_local_private, mib)
compare("  the same during a warm push (the extension's connection reused)", $warm_extension_kb, $cold_curl_local_private, mib, 1.0)
compare("  the same, cold push through --apns", $apns_idle_extension_kb, $cold_curl_local_private, mib, 1.0)
compare("  the same, warm push through --apns", $warm_apns_extension_kb, $cold_curl_local_private, mib, 1.0)
compare("The extension launcher's own private footprint (rvk-launcher, peak while the phone runs), vs curl's whole private footprint (local CA alone)", $idle_launcher_kb, $cold_curl_local_private, mib)
compare("  the same with the phone taking pushes through --apns", $apns_launcher_kb, $cold_curl_local_private, mib)
row("Extension private footprint peak, window full: $held_pushes pushes answered after ${held_seconds} s, HTTP/2 through nginx ($held_h2_most held at the server at once, $held_h2_processes extension process)",
    mib($held_h2_extension_kb), "—", "—", "≤ 24 MiB", float($held_h2_extension_kb) <= 24 * 1024 and $held_h2_processes == 1)
row("Extension private footprint peak, window full: the same over HTTP/1.1, a connection per push ($held_h1_most held at once, $held_h1_processes extension process)",
    mib($held_h1_extension_kb), "—", "—", "≤ 24 MiB", float($held_h1_extension_kb) <= 24 * 1024 and $held_h1_processes == 1)
row("Extension private footprint peak, $burst_total pushes written at once to fast nginx (at most $burst_in_flight written and not yet read back)",
    mib($burst_extension_kb), "—", "—", "≤ 24 MiB", float($burst_extension_kb) <= 24 * 1024)
growth = (float($burst_total_kb) - float($burst_first_kb)) / 1024
row("Peak RSS of host + extension after $burst_total pushes in one burst, all rewritten once, vs after $burst_first ($burst_processes extension process, ${burst_seconds} s)",
    mib($burst_total_kb), mib($burst_first_kb), f"+{growth:.2f} MiB", "≤ +2 MiB", growth <= 2 and $burst_processes == 1)
growth = (float($burst_total_private_kb) - float($burst_first_private_kb)) / 1024
row("Private footprint of host + extension after $burst_total pushes in one burst, vs after $burst_first",
    mib($burst_total_private_kb), mib($burst_first_private_kb), f"{growth:+.2f} MiB", "≤ +2 MiB", growth <= 2)
row("  host's own private footprint peak over the burst", mib($burst_host_kb), "—", "—", "context", True)
growth = (float($har_total_private_kb) - float($har_first_private_kb)) / 1024
row("The same burst with --har ($har_entries entries written, $har_processes extension process, ${har_seconds} s): private footprint of host + extension after $burst_total pushes vs after $burst_first",
    mib($har_total_private_kb), mib($har_first_private_kb), f"{growth:+.2f} MiB", "≤ +2 MiB", growth <= 2)
compare("  its time, vs the burst without --har", $har_seconds, $burst_seconds, seconds)
compare("Warm latency mean per push, vs h2load -c1 -m1 mean", $warm_mean_us, $warm_h2load_us, us)
compare("Warm latency p99 per push, vs h2load -c1 -m1 mean", $warm_p99_us, $warm_h2load_us, us)
compare("  floor: h2load mean + the driver's pipe round trip (cat)", $warm_pipe_us + $warm_h2load_us, $warm_h2load_us, us)
compare("  floor: bare libcurl multi, fresh easy handle, mean", $warm_curl_us, $warm_h2load_us, us)
compare("  floor: bare libcurl + two pipe round trips through a second thread (driver to host, host to extension)", $warm_curl_us + 2 * $warm_relay_us, $warm_h2load_us, us)
compare("  floor: bare libcurl multi, fresh easy handle, p99", $warm_curl_p99_us, $warm_h2load_us, us)
warm_floor_us = $warm_curl_us + 2 * $warm_relay_us
compare("Warm push mean, vs its floor: the reused connection's POST from a running libcurl plus two pipe round trips through a second thread", $warm_mean_us, warm_floor_us, us, 1.3)
compare("  the same with a Polish banner", $warm_pl_us, warm_floor_us, us, 1.3)
# The one hand-off inside the extension that the floor lacks: the thread that
# reads the phone's message and the HTTP client's callback thread are apart.
handoff_floor_us = $warm_handoff_us + 2 * $warm_relay_us
compare("  structural floor: the same floor with libcurl on a thread of its own, each request handed to it (curl_multi_wakeup) and its answer handed back, as inside the extension; vs the floor", handoff_floor_us, warm_floor_us, us)
compare("  warm push mean vs that structural floor", $warm_mean_us, handoff_floor_us, us)
compare("Warm push through --apns, request sent over the open HTTP/2 connection to shown line, mean, vs the same floor", $warm_apns_en_us, warm_floor_us, us, 1.5)
compare("  the same with a Polish banner", $warm_apns_pl_us, warm_floor_us, us, 1.5)
compare("Throughput, pushes/s vs h2load -c4 -m10 req/s", $tp_host, $tp_h2load, per_second)
compare("  floor: bare libcurl multi, 40 in flight, 4 connections", $tp_curl, $tp_h2load, per_second)
# Each steady line of ours: pushes/s, then CPU µs per push: all, the phone's
# loop thread, its other threads, the launcher, the extension processes' main
# threads, their other threads, processes ended meanwhile. Of libcurl's:
# requests/s, CPU µs per request.
compare("Steady throughput, $steady_in_flight pushes in flight, pushes/s vs bare libcurl multi with $steady_in_flight requests in flight",
        median_of(steady_host, 0), median_of(steady_curl, 0), per_second, 0.8, at_least=True)
cpu = median_round(steady_host, 1)
curl_cpu = median_of(steady_curl, 1)
compare("CPU per wake push at steady throughput (user + sys of the phone, its launcher and its extension processes), $steady_in_flight in flight, vs bare libcurl multi's per request with $steady_in_flight in flight",
        cpu[1], curl_cpu, us, 1.5)
compare(f"  of which the phone's process (its loop thread {cpu[2]:.1f} µs, its other threads {cpu[3]:.1f} µs) and its extension launcher ({cpu[4]:.1f} µs)",
        cpu[2] + cpu[3] + cpu[4], curl_cpu, us)
ended = f"; processes that ended meanwhile {cpu[7]:.1f} µs" if cpu[7] else ""
compare(f"  of which the extension process (its main thread {cpu[5]:.1f} µs, its other threads, the session's callback thread among them, {cpu[6]:.1f} µs{ended})",
        cpu[5] + cpu[6] + cpu[7], curl_cpu, us)
# The same libcurl behind the phone's relay of processes, counted as the
# phone is: each line's second figure is the CPU per push of both processes,
# its third the relaying process's, its sixth the requesting one's.
relay = median_round(steady_relay, 1)
relay_json = median_round(steady_relay_json, 1)
compare(f"  structural floor: bare libcurl, $steady_in_flight in flight, each request relayed through two processes as ours (a line in, a seqpacket message each way, a line out), no encoding: CPU per push of both (the relaying process {relay[2]:.1f} µs, the requesting one {relay[5]:.1f} µs; {relay[0]:.0f} pushes/s), vs bare libcurl's",
        relay[1], curl_cpu, us)
compare(f"  the same with each message encoded and decoded as JSON (nlohmann-json trees, parsed and dumped; about 300 bytes out and 1.3 KiB back; {relay_json[2]:.1f} µs and {relay_json[5]:.1f} µs; {relay_json[0]:.0f} pushes/s), vs bare libcurl's",
        relay_json[1], curl_cpu, us)
compare("  CPU per wake push vs that structural floor (relayed, JSON messages)", cpu[1], relay_json[1], us)

with open(inprocess) as f:
    benchmarks = json.load(f)["benchmarks"]
for b in benchmarks:
    unit = {"ns": 1e-3, "us": 1, "ms": 1e3}[b["time_unit"]]
    t = b["real_time"] * unit
    row(f"In process: {b['name']}", us(t) if t >= 1 else f"{t * 1000:.0f} ns", "—", "—", "< 20 µs", t < 20)

lines = ["| Figure | Ours | Peer | Ratio | Target | Met |", "|---|---|---|---|---|---|"]
lines += ["| " + " | ".join(r) + " |" for r in rows]
table = "\n".join(lines)
print(table)
with open(results, "w") as f:
    f.write("# Benchmark results\n\n")
    f.write("Written by bench/run.sh (release build, nginx on loopback over TLS, "
            "medians of interleaved rounds: $cold_runs cold, $warm_rounds warm, "
            "$throughput_rounds throughput; one run of each burst; "
            "load average $load_start at the start, $load_end at the end, "
            "on $(nproc) CPUs).\n\n")
    f.write(table + "\n")
    f.write("""
Cold figures run from the spawn to the reaping of the process: the host
starts the extension process, which exits once the host closes its
connection, so both are inside the wall time, and CPU time is the driver's
RUSAGE_CHILDREN (the host's, and the extension's once the host has reaped it).
A private footprint is RssAnon + RssShmem from /proc/PID/status, the memory
the phone counts; the kernel keeps no peak of it, so the driver samples it
(every 0.5 ms for cold pushes, every 1 ms in bursts), for curl the same way.
"Window full" runs hold every answer, so the extension holds the host's whole
window (64 pushes) at once; over HTTP/1.1 it holds a TLS connection for each.
bench/$picture draws the $burst_total-push burst: both footprints and the
pushes in flight (lines written to the host and not yet read back, so the
pipes' contents count too), sampled every 50 ms.

"Through --apns" rows run the phone with its push-service endpoint on a
loopback port (certificate from the bench CA, a provider key and token made
for the run) and send each push as a push client does, over one HTTP/2
connection opened before timing; each push is timed from its request going
out to its shown line, matched by its apns-id. "Cold push in a running
phone" runs the phone with --extension-idle 0, so that the process that
served a push ends at once and the next push goes to a new one, which the
phone started from the launcher ahead of it; each such push comes 0.1 s
after that process is seen, a quiet spell as a phone sees between pushes,
in which it prepares (one TLS handshake in memory, on the thread that
will make the push's connection); warm rows keep the extension and its
connection to nginx. Its floor is bare libcurl's fresh connection and
POST, back to back and, beside that, each after the same 0.1 s idle: an
idle libcurl pays part of a cold push's time again, as the CPU's caches
and the scheduler forget it between requests. The extension's and the launcher's footprints come
from further pushes after the timed ones, sampled every 0.5 ms; curl's is its
whole process's, from the cold rows. The warm floor is the mean of bare
libcurl's POST over a reused connection plus two pipe round trips through a
second thread (into the phone and out again), measured in the same run.
Its structural floor adds what the extension's threads add by contract:
the service is called on the thread that reads the phone's message, and the
HTTP client's callbacks run on a thread of their own, so every push crosses
from one to the other and back once; curl-multi-peer handoff times the
same POSTs with libcurl on its own thread in curl_multi_poll, each request
handed to it and woken by curl_multi_wakeup, its answer handed back to the
waiting thread (a condition variable).

"Steady" rows keep $steady_in_flight pushes in flight (written to the phone
and not yet shown), as many as h2load -c4 -m10 keeps, beside bare libcurl
keeping as many requests in flight over its reused connection; each after
500 untimed ones, so that connections are open and both have settled, then
$throughput_pushes timed. Pushes per second run from the first timed push
written to the last one shown. The phone's CPU per push is the user +
system time of the phone and of every process under it (its launcher, its
extension processes), read from /proc/PID/stat and, for each process's main
thread, /proc/PID/task/PID/stat, just before and just after the timed
pushes while all still run (in clock ticks of 1/$(getconf CLK_TCK) s), over
the pushes timed; libcurl's is its process's own (getrusage) over its timed
requests. Neither counts nginx or the driver. The steady structural
floors run the same libcurl behind a relay of two processes as the phone's
(bench/RelayFloor.cpp): the first reads the pushes' lines from the driver,
sends each as one message over a SOCK_SEQPACKET socket pair to its child,
which POSTs it and sends a message back per answer, and writes the shown
line; each process is one thread (a poll loop; curl_multi_poll with the
socket beside libcurl's). Driven and counted exactly as the phone (the
same driver, the same in-flight bound, the same CPU reading), once with
bare messages (the push's number; the number and the server's body) and
once with each message built and read as an nlohmann-json tree (dump and
parse) at the sizes of ours: the push parsed and sent in about 300 bytes,
an answer of about 1.3 KiB (the rewritten content and a record of the
exchange) parsed back. They say how much of the CPU per push the relay and
the encoding cost on their own, with none of the phone's work; ours writes
its record straight from what it gathered and reads it from the parser's
events, no tree, so the encoded floor is what the plain way of encoding
costs, not the least encoding can cost.

Rows marked "context" are information, not targets: warm latency and
throughput against h2load, the steady CPU per push split by process and
thread, and the floors measured in the same run under them: the driver's
pipe round trip (through cat, and through a second thread, as a push crosses
from the driver to the host and from the host to the extension process), and
the same POSTs through bare libcurl (one multi handle, a fresh easy handle per
request, no host). On a virtual machine, idle CPUs wake slowly, so warm
latencies move with background load; the ratios to floors measured alongside
are steadier than the absolute times.

Where a target is not met, the context rows under it say how much of the
gap the structure takes on its own. Steady CPU and throughput: the relay of
two processes with JSON messages, with none of the phone's work, already
costs most of what ours does and carries about as many pushes a second, so
bare libcurl's 1.5x and 0.8x are out of reach while the messages between
phone and extension are JSON; the relay with bare messages shows what a
binary message would leave (near both bounds, not under them). Warm push: the
structural floor (the extension's one hand-off between the thread that calls
the service and the HTTP client's callback thread, which the platform keeps
apart) is most of the gap. Cold push in a running phone: against the floor
after the same quiet spell, as libcurl pays it when idle as long, the phone
is close; the back-to-back floor is a libcurl whose caches never went cold.
Through --apns a push also crosses the client's HTTP/2 request over TLS,
which the warm floor does not include. The extension's private footprint
is its heap during the exchange on top of what every process of its kind
maps and relocates (the C++ runtime's relocated data, the session's
callback thread stack, the loader's pages), which curl, a single-threaded C
program, does not carry.
""")
    f.write("\n![Footprints and pushes in flight over the burst]($picture)\n")
EOF
