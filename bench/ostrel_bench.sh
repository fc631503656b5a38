#!/usr/bin/env bash
# Measures the ostrel bridge on loopback against its fairest peer: a direct
# C++ client (ostrel-bench-direct) that makes the same Echo call the same
# way, on a new connection per call from one event loop with the RPC
# library's callback API, with its machinery kept running by the bridge's
# own Runtime. Builds nothing: give it a build directory in which ostrel,
# ostrel-echo-server and ostrel-bench-direct are built (a plain, optimised
# build; not a sanitizer one).
#
#   bench/ostrel_bench.sh build [seconds per run, default 4] [rounds, default 5]
#
# Every round measures the bridge (with wrk) and the direct client at 1, 32,
# 256 and 1024 connections, the two in turn and each first every other
# round; the table shows the medians over the rounds, with each side's CPU
# time per request (the bridge's process; the direct client's). Then a
# burst of calls that hang, a 1 GiB request body, 16 bodies of 256 MiB at
# once, and the bridge's CPU while idle.
#
# Targets: bridge p50 at 1 connection <= 1.3 x direct;
#          bridge requests/s at 32 connections >= 0.85 x direct;
#          at 1024 connections no failed request and requests/s >= 0.6 x the
#          bridge's peak;
#          after the load: RSS within 20% of its level before it (taken
#          after a warm-up pass over the levels), no more open descriptors or
#          threads than before;
#          2000 hung calls: the p50 while they hang within 100 ms of the
#          p50 without them (beside the direct client's with the same calls
#          hanging), no more threads while they hang (none
#          per call), and all the descriptors back once they are answered.
#          How long the burst takes to be taken in is shown beside the time
#          the direct client takes to start the same calls, without a target:
#          a request sent right behind the burst waits for it, since every
#          call sets up a connection of its own;
#          1 GiB body: RSS grows by at most about one copy of the body (1.2
#          GiB) and is back within 20% of its level before afterwards;
#          16 x 256 MiB at once: RSS grows by at most about the budget (1 GiB
#          here) and one body, and every body is forwarded.
set -euo pipefail

build=${1:?usage: $0 <build dir> [seconds per run] [rounds]}
seconds=${2:-4}
rounds=${3:-5}
levels=(1 32 256 1024)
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

run_bridge() {  # <connections> -> "rps p50_us p99_us failures cpu_us_per_request threads rss_kib"
  local out failures_before errors ticks_before requests
  failures_before=$(failed_forwards)
  ticks_before=$(cpu_ticks)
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
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
       "$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
       "$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
       "$(( errors + $(failed_forwards) - failures_before ))" \
       "$(awk -v t="$(( $(cpu_ticks) - ticks_before ))" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
            'BEGIN {print (n > 0) ? t * 1e6 / hz / n : 0}')" \
       "$(cat "$work/sample")"
}

run_direct() {  # <connections> -> "rps p50_us p99_us failures cpu_us_per_request"
  local out
  out=$("$direct_bin" --addr "$addr" --connections "$1" --seconds "$seconds" --url bench || true)
  echo "$(awk '$1 == "rps" {print $2}' <<<"$out")" \
       "$(awk '$1 == "p50_us" {print $2}' <<<"$out")" \
       "$(awk '$1 == "p99_us" {print $2}' <<<"$out")" \
       "$(awk '$1 == "failures" {print $2}' <<<"$out")" \
       "$(awk '$1 == "cpu_us_per_call" {print $2}' <<<"$out")"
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
printf '\n%6s | %37s %8s %9s | %37s | %13s\n' "" "bridge" "" "" "direct" "bridge/direct"
printf '%6s | %9s %8s %9s %9s %8s %9s | %9s %8s %9s %9s | %6s %6s\n' \
  "conns" "req/s" "p50 ms" "p99 ms" "CPU us/r" "threads" "RSS MiB" "req/s" "p50 ms" "p99 ms" "CPU us/r" "req/s" "p50"
peak=0
for c in "${levels[@]}"; do
  b_rps=$(column "$work/bridge.$c" 1); b_p50=$(column "$work/bridge.$c" 2); b_p99=$(column "$work/bridge.$c" 3)
  b_cpu=$(column "$work/bridge.$c" 5); b_thr=$(column "$work/bridge.$c" 6); b_rss=$(column "$work/bridge.$c" 7)
  d_rps=$(column "$work/direct.$c" 1); d_p50=$(column "$work/direct.$c" 2); d_p99=$(column "$work/direct.$c" 3)
  d_cpu=$(column "$work/direct.$c" 5)
  printf '%6d | %9.0f %8.2f %9.2f %9.0f %8.0f %9.1f | %9.0f %8.2f %9.2f %9.0f | %6.2f %6.2f\n' "$c" \
    "$b_rps" "$(ratio "$b_p50" 1000)" "$(ratio "$b_p99" 1000)" "$b_cpu" "$b_thr" "$(ratio "$b_rss" 1024)" \
    "$d_rps" "$(ratio "$d_p50" 1000)" "$(ratio "$d_p99" 1000)" "$d_cpu" \
    "$(ratio "$b_rps" "$d_rps")" "$(ratio "$b_p50" "$d_p50")"
  peak=$(awk -v p="$peak" -v r="$b_rps" 'BEGIN {print (r > p) ? r : p}')
done
echo "(medians of $rounds rounds; CPU: microseconds of the process's CPU time per request;"
echo " threads and RSS: the bridge's peak during a run)"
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

# A burst of calls that never answer until released. Measured: how long
# the bridge takes to take the burst in (from its first request until a
# request sent right behind it is answered, less that request's time
# alone), against the time the direct client takes to start the same calls;
# then the latency, threads and descriptors while they hang. The bridge's
# log has a "url:" line for every request whose call it started.
hung=2000
request_us() {  # one request on a new connection, from its connect to its reply
  local began fd reply
  began=$EPOCHREALTIME
  exec {fd}<>"/dev/tcp/127.0.0.1/$bridge_port"
  printf 'GET /bench HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' >&"$fd"
  reply=$(cat <&"$fd")
  exec {fd}>&-
  [[ $reply == "HTTP/1.1 200 OK"* ]] || { echo "no reply" >&2; return 1; }
  awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", (b - a) * 1e6}'
}
release() {  # answers every call that hangs at the Echo server
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$bridge_port"
  printf 'GET /x/release HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' >&"$fd"
  cat <&"$fd" >/dev/null
  exec {fd}>&-
}
alone_us=$(for _ in $(seq 21); do request_us; echo; done | median)
threads_unhung=$(threads); fds_unhung=$(fds)
logged_before=$(grep -c 'url: x/hang,' "$work/service.log" || true)
hung_fds=()
burst_began=$EPOCHREALTIME
for (( i = 0; i < hung; i++ )); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$bridge_port"
  printf 'GET /x/hang HTTP/1.1\r\nHost: bench\r\n\r\n' >&"$fd"
  hung_fds+=("$fd")
done
burst_sent_us=$(awk -v a="$burst_began" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", (b - a) * 1e6}')
behind_us=$(request_us)
bridge_intake_us=$(( burst_sent_us + behind_us - alone_us ))
for _ in $(seq 600); do
  (( $(grep -c 'url: x/hang,' "$work/service.log") - logged_before >= hung )) && break
  sleep 0.1
done
hanging_p50_us=$(to_us "$(wrk -t1 -c1 -d"${seconds}s" --latency "$url" | awk '$1 == "50%" {print $2}')")
unhung_p50_us=$(column "$work/bridge.1" 2)
threads_hung=$(threads); fds_hung=$(fds)
release
for fd in "${hung_fds[@]}"; do exec {fd}>&-; done
settle
threads_released=$(threads); fds_released=$(fds)
direct_hung=$("$direct_bin" --addr "$addr" --connections 1 --seconds "$seconds" --hung "$hung" || true)
direct_intake_us=$(awk '$1 == "hung_start_us" {print $2}' <<<"$direct_hung")
direct_hanging_p50_us=$(awk '$1 == "p50_us" {print $2}' <<<"$direct_hung")
echo
echo "$hung hung calls:"
printf '  taken in by the bridge in %.0f ms (a request right behind them %.1f ms, alone %.1f ms);\n' \
  "$(ratio "$bridge_intake_us" 1000)" "$(ratio "$behind_us" 1000)" "$(ratio "$alone_us" 1000)"
printf '  started by the direct client in %.0f ms\n' "$(ratio "$direct_intake_us" 1000)"
printf '  p50 while they hang: bridge %.2f ms (%.2f without them), direct %.2f ms\n' \
  "$(ratio "$hanging_p50_us" 1000)" "$(ratio "$unhung_p50_us" 1000)" "$(ratio "$direct_hanging_p50_us" 1000)"
printf '  bridge threads %d -> %d while they hang -> %d once answered\n' "$threads_unhung" "$threads_hung" "$threads_released"
printf '  bridge open fds %d -> %d while they hang -> %d once answered\n' "$fds_unhung" "$fds_hung" "$fds_released"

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

# 16 bodies of 256 MiB at once, far past the budget: they wait for memory
# in turn, and each is forwarded.
parts=16 part=$(( 256 << 20 ))
echo 5 >"/proc/$bridge_pid/clear_refs"
many0=$(rss_kib)
part_pids=()
for (( i = 0; i < parts; i++ )); do
  {
    exec 3<>"/dev/tcp/127.0.0.1/$bridge_port"
    printf 'POST /x/defaults HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' "$part" >&3
    head -c "$part" /dev/zero | tr '\0' 'm' >&3
    head -c 12 <&3 >"$work/part.$i"
    exec 3>&-
  } &
  part_pids+=($!)
done
wait "${part_pids[@]}"
many_peak=$(peak_kib)
many_ok=$(grep -l 'HTTP/1.1 200' "$work"/part.* | wc -l)
echo
echo "$parts bodies of 256 MiB at once: $many_ok answered"
printf '  RSS (KiB) before %d, peak %d\n' "$many0" "$many_peak"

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
verdict "hung calls: p50 while they hang - without them (ms)" \
  "$(ratio "$(awk -v a="$hanging_p50_us" -v b="$unhung_p50_us" 'BEGIN {print a - b}')" 1000)" "<=" 100
verdict "hung calls: threads while they hang - before" "$(( threads_hung - threads_unhung ))" "<=" 0
verdict "hung calls: open fds once answered - before" "$(( fds_released - fds_unhung ))" "<=" 0
verdict "1 GiB body: RSS growth at the peak / body size" "$(ratio "$(( (big_peak - big0) * 1024 ))" "$body")" "<=" 1.2
verdict "1 GiB body: RSS after / before" "$(ratio "$big1" "$big0")" "<=" 1.2
verdict "16 x 256 MiB: bodies answered" "$many_ok" ">=" "$parts"
# The bridge's default budget: a gibibyte, or a quarter of the memory.
budget=$(awk '/^MemTotal:/ {b = $2 * 1024 / 4; printf "%d", (b < 2 ^ 30) ? b : 2 ^ 30}' /proc/meminfo)
verdict "16 x 256 MiB: RSS growth at the peak / (budget + one body)" \
  "$(ratio "$(( (many_peak - many0) * 1024 ))" "$(( budget + part ))")" "<=" 1.2
exit $status
