#!/usr/bin/env bash
# Measures the tunnel through libquorvel-sdk2 beside the bare openvpn daemon
# started directly with the same profile: set-up time, iperf3 throughput and
# the processor time of an idle tunnel (see tunnel_bench.cc). Needs root;
# runs in the private network of tests/e2e/tunnel_env.sh. Builds nothing:
# give it a plain, optimised build directory in which tunnel_bench is built.
#
#   bench/tunnel_bench.sh build [set-up rounds, default 100]
#                         [throughput rounds, default 12] [iperf3 seconds, default 5]
#                         [idle rounds, default 3] [idle seconds, default 10]
#
# Targets: set-up <= 1.1 x the bare daemon's; throughput >= 0.95 x.
set -euo pipefail

build=${1:?usage: $0 <build dir> [set-up rounds] [throughput rounds] [seconds] [idle rounds] [idle seconds]}
shift
bench=$build/bench/tunnel_bench
[[ -x $bench ]] || { echo "missing $bench: build it first" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is not installed" >&2; exit 1; }
CI=true exec "$(dirname "$0")/../tests/e2e/tunnel_env.sh" "$(realpath "$bench")" "$@"
