#!/usr/bin/env bash
# Measures the ostrel bridge on loopback beside a direct C++ client that
# makes the same Echo call on a new connection per call, and checks that a
# load of forwarded requests leaves no descriptors, threads or memory
# behind. Builds nothing: give it a build directory in which ostrel,
# ostrel-echo-server and ostrel-bench-direct are built (a plain, optimised
# build; not a sanitizer one).
#
#   bench/ostrel_bench.sh build [seconds per run, default 10]
#
# Targets: bridge p50 latency (1 connection) <= 1.3 x direct;
#          bridge requests/s (32 connections) >= 0.75 x direct;
#          after 10,000 forwarded requests: open fds and threads back to
#          their level before the load, RSS grown <= 10%.
set -euo pipefail

build=${1:?usage: $0 <build dir> [seconds]}
seconds=${2:-10}
bridge_bin=$build/ostrel/ostrel
echo_bin=$build/tests/ostrel/ostrel-echo-server
direct_bin=$build/bench/ostrel-bench-direct
for bin in "$bridge_bin" "$echo_bin" "$direct_bin"; do
  [[ -x $bin ]] || { echo "missing $bin: build it first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The Echo server prints "port N".
"$echo_bin" >"$work/echo.out" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/echo.out ]] && break; sleep 0.05; done
echo_port=$(awk '/^port/ {print $2}' "$work/echo.out")
addr=127.0.0.1:$echo_port

# The bridge on a free port, its log in the work directory.
ln -s "$(realpath "$bridge_bin")" "$work/ostrel"
"$work/ostrel" -port 0 -addr "$addr" 2>"$work/bridge.err" &
bridge_pid=$!
pids+=("$bridge_pid")
bridge_port=
for _ in $(seq 200); do
  bridge_port=$(ss -Hltnp 2>/dev/null | awk -v p="pid=$bridge_pid," '$0 ~ p {n=split($4, a, ":"); print a[n]; exit}')
  [[ -n $bridge_port ]] && break
  sleep 0.05
done
[[ -n $bridge_port ]] || { echo "the bridge did not start" >&2; exit 1; }
url=http://127.0.0.1:$bridge_port/bench

# wrk's summary in microseconds and requests per second.
to_us() {  # 1.23ms | 456.00us | 1.5s
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1000000 }'
}
run_wrk() {  # <threads> <connections> <seconds> -> "rps p50_us p99_us"
  local out
  out=$(wrk -t"$1" -c"$2" -d"$3s" --latency "$url")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "wrk reported errors:" >&2; echo "$out" >&2; fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
       "$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
       "$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}
run_direct() {  # <connections> <seconds> -> "rps p50_us p99_us"
  local out
  out=$("$direct_bin" --addr "$addr" --connections "$1" --seconds "$2" --url bench)
  echo "$(awk '$1 == "rps" {print $2}' <<<"$out")" \
       "$(awk '$1 == "p50_us" {print $2}' <<<"$out")" \
       "$(awk '$1 == "p99_us" {print $2}' <<<"$out")"
}

fds() { ls "/proc/$bridge_pid/fd" | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$bridge_pid/status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$bridge_pid/status"; }

echo "ostrel benchmark: bridge on :$bridge_port, Echo server on $addr, $(nproc) CPUs, ${seconds}s per run"

# Warm-up: the RPC library's own threads and the allocator's arenas come
# into being under the same concurrency as the load below.
run_wrk 4 32 3 >/dev/null
run_direct 32 2 >/dev/null

read -r b1_rps b1_p50 b1_p99 < <(run_wrk 1 1 "$seconds")
read -r d1_rps d1_p50 d1_p99 < <(run_direct 1 "$seconds")
read -r b32_rps b32_p50 b32_p99 < <(run_wrk 4 32 "$seconds")
read -r d32_rps d32_p50 d32_p99 < <(run_direct 32 "$seconds")

printf '\n%-28s %12s %12s %12s\n' "" "requests/s" "p50 (us)" "p99 (us)"
printf '%-28s %12.0f %12.0f %12.0f\n' "bridge, 1 connection" "$b1_rps" "$b1_p50" "$b1_p99"
printf '%-28s %12.0f %12.0f %12.0f\n' "direct, 1 connection" "$d1_rps" "$d1_p50" "$d1_p99"
printf '%-28s %12.0f %12.0f %12.0f\n' "bridge, 32 connections" "$b32_rps" "$b32_p50" "$b32_p99"
printf '%-28s %12.0f %12.0f %12.0f\n' "direct, 32 connections" "$d32_rps" "$d32_p50" "$d32_p99"

status=0
verdict() {  # <label> <value> <op> <target>
  local ok
  ok=$(awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN { print (op == "<=" ? v <= t : v >= t) ? "met" : "MISSED" }')
  [[ $ok == met ]] || status=1
  printf '%-52s %6.2f  (target %s %s)  %s\n' "$1" "$2" "$3" "$4" "$ok"
}
echo
verdict "p50 latency, bridge / direct (1 connection)" "$(awk -v a="$b1_p50" -v b="$d1_p50" 'BEGIN {print a / b}')" "<=" 1.3
verdict "p50 latency, bridge / direct (32 connections)" "$(awk -v a="$b32_p50" -v b="$d32_p50" 'BEGIN {print a / b}')" "<=" 1.3
verdict "requests/s, bridge / direct (32 connections)" "$(awk -v a="$b32_rps" -v b="$d32_rps" 'BEGIN {print a / b}')" ">=" 0.75

# Leak check: 10,000 forwarded requests over 32 connections, wrk's four
# threads stopping after 2,500 replies each.
cat >"$work/count.lua" <<'LUA'
local replies, limit = 0, 0
function init(args) limit = tonumber(args[1]) end
function response() replies = replies + 1; if replies >= limit then wrk.thread:stop() end end
LUA
settle() {  # waits until the connection threads of the last load are gone
  local before=-1 now
  for _ in $(seq 100); do
    now="$(fds) $(threads)"
    [[ $now == "$before" ]] && break
    before=$now
    sleep 0.2
  done
}
settle
fds0=$(fds); threads0=$(threads); rss0=$(rss_kib)
logged0=$(grep -c 'url: ' "$work/service.log")
# wrk sits out its whole duration even when every thread has stopped, so it
# is interrupted once the log shows all requests forwarded.
wrk -t4 -c32 -d600s -s "$work/count.lua" "$url" -- 2500 >/dev/null &
wrk_pid=$!
pids+=("$wrk_pid")
for _ in $(seq 6000); do
  (( $(grep -c 'url: ' "$work/service.log") - logged0 >= 10000 )) && break
  sleep 0.1
done
sleep 1  # the last calls' replies
kill -INT "$wrk_pid"
wait "$wrk_pid" || true
settle
fds1=$(fds); threads1=$(threads); rss1=$(rss_kib)
forwarded=$(( $(grep -c 'url: ' "$work/service.log") - logged0 ))

echo
echo "after $forwarded forwarded requests:"
printf '  open fds   %6d -> %6d\n' "$fds0" "$fds1"
printf '  threads    %6d -> %6d\n' "$threads0" "$threads1"
printf '  RSS (KiB)  %6d -> %6d\n' "$rss0" "$rss1"
verdict "open fds after / before" "$(awk -v a="$fds1" -v b="$fds0" 'BEGIN {print a / b}')" "<=" 1
verdict "threads after / before" "$(awk -v a="$threads1" -v b="$threads0" 'BEGIN {print a / b}')" "<=" 1
verdict "RSS after / before" "$(awk -v a="$rss1" -v b="$rss0" 'BEGIN {print a / b}')" "<=" 1.1
(( forwarded >= 10000 )) || { echo "only $forwarded requests were forwarded" >&2; status=1; }
exit $status
