#!/usr/bin/env bash
# Measures the ostrel bridge on loopback against its fairest peer: a direct
# C++ client (ostrel-bench-direct) that makes the same Echo call on a new
# connection per call, with the RPC library's machinery kept running as the
# bridge keeps it. Builds nothing: give it a build directory in which
# ostrel, ostrel-echo-server and ostrel-bench-direct are built (a plain,
# optimised build; not a sanitizer one).
#
#   bench/ostrel_bench.sh build [seconds per run, default 4] [rounds, default 5]
#
# Every round measures the bridge (with wrk) and the direct client at 1, 8,
# 32, 128, 512 and 1024 connections, the two in turn and each first every
# other round; the table shows the medians over the rounds. Then a 1 GiB
# request body, and the bridge's CPU while idle.
#
# Targets: bridge p50 at 1 connection <= 1.3 x direct;
#          bridge requests/s at 32 connections >= 0.85 x direct;
#          at 1024 connections no failed request and requests/s >= 0.6 x the
#          bridge's peak;
#          after the load: RSS within 20% of its level before it (taken
#          after a warm-up pass over the levels), no more open descriptors or
#          threads than before;
#          1 GiB body: RSS grows by at most about two copies of the body
#          (the body and the outgoing message; 2.2 GiB) and is back within
#          20% of its level before afterwards.
set -euo pipefail

build=${1:?usage: $0 <build dir> [seconds per run] [rounds]}
seconds=${2:-4}
rounds=${3:-5}
levels=(1 8 32 128 512 1024)
bridge_bin=$build/ostrel/ostrel
echo_bin=$build/tests/ostrel/ostrel-echo-server
direct_bin=$build/bench/ostrel-bench-direct
for bin in "$bridge_bin" "$echo_bin" "$direct_bin"; do
  [[ -x $bin ]] || { echo "missing $bin: build it first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
# wrk's connections and the direct client's channels.
ulimit -n "$(ulimit -Hn)"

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

fds() { ls "/proc/$bridge_pid/fd" | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$bridge_pid/status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$bridge_pid/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$bridge_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$bridge_pid/stat"; }
failed_forwards() { grep -c ' failed: ' "$work/service.log" || true; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > 0) ? a / b : 0}'; }

# wrk's summary in microseconds.
to_us() {  # 1.23ms | 456.00us | 1.5s
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1000000 }'
}

# Samples the bridge's threads and RSS while a run lasts; their peaks go to
# <file> as "threads rss_kib".
sample_bridge() {  # <file>
  local most_threads=0 most_rss=0 t r
  while [[ -e $work/running ]]; do
    t=$(threads); r=$(rss_kib)
    (( t > most_threads )) && most_threads=$t
    (( r > most_rss )) && most_rss=$r
    sleep 0.2
  done
  echo "$most_threads $most_rss" >"$1"
}

run_bridge() {  # <connections> -> "rps p50_us p99_us failures threads rss_kib"
  local out failures_before errors
  failures_before=$(failed_forwards)
  touch "$work/running"
  sample_bridge "$work/sample" &
  local sampler=$!
  out=$(wrk -t"$(( $1 < 4 ? $1 : 4 ))" -c"$1" -d"${seconds}s" --latency "$url")
  rm -f "$work/running"
  wait "$sampler"
  # Socket errors (timeouts among them: a reply later than wrk's 2 s),
  # statuses other than 200 and forwards that failed all count.
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10} /Non-2xx/ {print $NF}' <<<"$out" |
           awk '{s += $1} END {print s + 0}')
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
       "$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
       "$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
       "$(( errors + $(failed_forwards) - failures_before ))" \
       "$(cat "$work/sample")"
}

run_direct() {  # <connections> -> "rps p50_us p99_us failures"
  local out
  out=$("$direct_bin" --addr "$addr" --connections "$1" --seconds "$seconds" --url bench || true)
  echo "$(awk '$1 == "rps" {print $2}' <<<"$out")" \
       "$(awk '$1 == "p50_us" {print $2}' <<<"$out")" \
       "$(awk '$1 == "p99_us" {print $2}' <<<"$out")" \
       "$(awk '$1 == "failures" {print $2}' <<<"$out")"
}

settle() {  # waits until the bridge's connections of the last run are gone
  local before=-1 now
  for _ in $(seq 100); do
    now="$(fds) $(threads)"
    [[ $now == "$before" ]] && break
    before=$now
    sleep 0.3
  done
}

echo "ostrel benchmark: bridge on :$bridge_port, Echo server on $addr, $(nproc) CPUs," \
     "${seconds}s per run, $rounds rounds"

# Warm-up, one short pass over the levels: the RPC library's threads and
# the allocator's arenas come into being before the "before" levels are
# taken, so that what the load leaves behind shows.
rss_start=$(rss_kib)
for c in "${levels[@]}"; do
  wrk -t"$(( c < 4 ? c : 4 ))" -c"$c" -d1s "$url" >/dev/null
  "$direct_bin" --addr "$addr" --connections "$c" --seconds 1 >/dev/null || true
done
settle
fds0=$(fds); threads0=$(threads); rss0=$(rss_kib)
logged0=$(grep -c 'url: ' "$work/service.log")

for (( round = 1; round <= rounds; round++ )); do
  for c in "${levels[@]}"; do
    if (( round % 2 )); then order=(bridge direct); else order=(direct bridge); fi
    for peer in "${order[@]}"; do
      if [[ $peer == bridge ]]; then run_bridge "$c" >>"$work/bridge.$c"; else run_direct "$c" >>"$work/direct.$c"; fi
      settle
    done
  done
  echo "  round $round of $rounds done"
done

column() {  # <file> <field> -> median of that field over the rounds
  awk -v f="$2" '{print $f}' "$1" | median
}
printf '\n%6s | %28s %8s %9s | %28s | %7s %7s\n' "" "bridge" "" "" "direct" "bridge/direct" ""
printf '%6s | %9s %8s %9s %8s %9s | %9s %8s %9s | %7s %7s\n' \
  "conns" "req/s" "p50 ms" "p99 ms" "threads" "RSS MiB" "req/s" "p50 ms" "p99 ms" "req/s" "p50"
peak=0
for c in "${levels[@]}"; do
  b_rps=$(column "$work/bridge.$c" 1); b_p50=$(column "$work/bridge.$c" 2); b_p99=$(column "$work/bridge.$c" 3)
  b_thr=$(column "$work/bridge.$c" 5); b_rss=$(column "$work/bridge.$c" 6)
  d_rps=$(column "$work/direct.$c" 1); d_p50=$(column "$work/direct.$c" 2); d_p99=$(column "$work/direct.$c" 3)
  printf '%6d | %9.0f %8.2f %9.2f %8.0f %9.1f | %9.0f %8.2f %9.2f | %7.2f %7.2f\n' "$c" \
    "$b_rps" "$(ratio "$b_p50" 1000)" "$(ratio "$b_p99" 1000)" "$b_thr" "$(ratio "$b_rss" 1024)" \
    "$d_rps" "$(ratio "$d_p50" 1000)" "$(ratio "$d_p99" 1000)" "$(ratio "$b_rps" "$d_rps")" "$(ratio "$b_p50" "$d_p50")"
  peak=$(awk -v p="$peak" -v r="$b_rps" 'BEGIN {print (r > p) ? r : p}')
done
echo "(medians of $rounds rounds; threads and RSS: the bridge's peak during a run)"
printf 'failed requests per round:'
for c in "${levels[@]}"; do
  printf ' %d: bridge %s, direct %s;' "$c" "$(awk '{printf "%s%d", sep, $4; sep = "+"}' "$work/bridge.$c")" \
    "$(awk '{printf "%s%d", sep, $4; sep = "+"}' "$work/direct.$c")"
done
echo

settle
fds1=$(fds); threads1=$(threads); rss1=$(rss_kib)
forwarded=$(( $(grep -c 'url: ' "$work/service.log") - logged0 ))
echo
echo "after $forwarded forwarded requests:"
printf '  open fds   %8d -> %8d\n' "$fds0" "$fds1"
printf '  threads    %8d -> %8d\n' "$threads0" "$threads1"
printf '  RSS (KiB)  %8d -> %8d  (%d at start, before the warm-up)\n' "$rss0" "$rss1" "$rss_start"

# A 1 GiB body, declared up front, to a call that answers with an empty
# reply. The peak is reset first, so that it is this request's.
body=$(( 1 << 30 ))
echo 5 >"/proc/$bridge_pid/clear_refs"
big0=$(rss_kib)
exec 3<>"/dev/tcp/127.0.0.1/$bridge_port"
printf 'POST /x/defaults HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' "$body" >&3
head -c "$body" /dev/zero | tr '\0' 'a' >&3
big_reply=$(head -c 300 <&3 | tail -c 100 | tr -d '\r\n')
exec 3>&-
big_peak=$(peak_kib)
sleep 2
big1=$(rss_kib)
echo
echo "1 GiB body (reply ends: $big_reply):"
printf '  RSS (KiB) before %d, peak %d, after %d\n' "$big0" "$big_peak" "$big1"

# Idle: what the bridge spends with no request at all.
ticks0=$(cpu_ticks)
sleep 5
idle_ms=$(( ($(cpu_ticks) - ticks0) * 1000 / $(getconf CLK_TCK) ))
echo
echo "idle: ${idle_ms} ms of CPU in 5 s, $(threads) threads"

status=0
verdict() {  # <label> <value> <op> <target>
  local ok
  ok=$(awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN { print (op == "<=" ? v <= t : v >= t) ? "met" : "MISSED" }')
  [[ $ok == met ]] || status=1
  printf '%-58s %8.2f  (target %s %s)  %s\n' "$1" "$2" "$3" "$4" "$ok"
}
echo
verdict "p50, bridge / direct (1 connection)" \
  "$(ratio "$(column "$work/bridge.1" 2)" "$(column "$work/direct.1" 2)")" "<=" 1.3
verdict "requests/s, bridge / direct (32 connections)" \
  "$(ratio "$(column "$work/bridge.32" 1)" "$(column "$work/direct.32" 1)")" ">=" 0.85
verdict "failed requests at 1024 connections (all rounds)" \
  "$(awk '{s += $4} END {print s + 0}' "$work/bridge.1024")" "<=" 0
verdict "requests/s at 1024 connections / peak" "$(ratio "$(column "$work/bridge.1024" 1)" "$peak")" ">=" 0.6
verdict "RSS after the load / before" "$(ratio "$rss1" "$rss0")" "<=" 1.2
verdict "open fds after the load - before" "$(( fds1 - fds0 ))" "<=" 0
verdict "threads after the load - before" "$(( threads1 - threads0 ))" "<=" 0
verdict "1 GiB body: RSS growth at the peak / body size" "$(ratio "$(( (big_peak - big0) * 1024 ))" "$body")" "<=" 2.2
verdict "1 GiB body: RSS after / before" "$(ratio "$big1" "$big0")" "<=" 1.2
exit $status
