#!/usr/bin/env bash
# The whole road of libquorvel-sdk2 on this machine, in one command (as root):
#
#   scripts/demo.sh
#
# Installs what it needs (scripts/setup.sh), builds the library, the example
# host (examples/vpn_host.c) and the test backend into build/demo (a plain
# build), makes a private network of two namespaces with a local openvpn
# server (tests/e2e/tunnel_env.sh), starts the test backend and lets the host
# log in, bring the tunnel up, ping through it, show the tunnel's details and
# counters, reconnect and stop. Everything it starts or makes is removed at
# the end, also on Ctrl-C; the SDK's own log of the run stays in
# build/demo/sdk2.log.
set -euo pipefail

steps=7
bold=
plain=
if [ -t 1 ]; then
  bold=$'\033[1m'
  plain=$'\033[0m'
fi
step() {  # <number> <title>
  printf '\n%s[%s/%s] %s%s\n' "$bold" "$1" "$steps" "$2" "$plain"
}
note() { printf '  %s\n' "$@"; }

# Inside the network: tunnel_env.sh runs this part in the client namespace
# and describes the network in E2E_* variables.
if [ "${1:-}" = "--in-network" ]; then
  build=$2
  work=$E2E_WORK/demo
  mkdir -p "$work/backend" "$work/host"
  backend_pid=
  host_pid=
  cleanup() {
    for pid in $host_pid $backend_pid; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  }
  trap cleanup EXIT
  trap 'exit 143' TERM

  note "namespaces $E2E_SERVER_NS (server) and $E2E_CLIENT_NS (client), joined by a veth pair" \
    "server side $E2E_SERVER_IP, client side $E2E_CLIENT_IP" \
    "a fresh CA with a server and a client certificate (openssl)" \
    "everything from here on runs in the client namespace"

  step 4 "A local openvpn server"
  note "$("$E2E_OPENVPN" --version | head -n 1 | cut -d ' ' -f 1-2) in $E2E_SERVER_NS," \
    "UDP port $E2E_UDP_PORT, tunnel network ${E2E_UDP_GATEWAY%.*}.0/24 with the server at $E2E_UDP_GATEWAY," \
    "admitting clients with a certificate from the fresh CA"

  step 5 "The test backend (gRPC with mutual TLS)"
  server="$E2E_SERVER_IP $E2E_UDP_PORT udp"
  "$build/tests/support/quorvel-test-backend" --pki-dir "$work/backend" --listen 127.0.0.1:0 \
    --vpn-server "$server" --vpn-dev tun --vpn-ca "$E2E_PKI/ca.crt" \
    --vpn-cert "$E2E_PKI/client.crt" --vpn-key "$E2E_PKI/client.key" \
    --vpn-raw "remote-cert-tls server" --openvpn-binary "$E2E_OPENVPN" >"$work/backend.out" 2>&1 &
  backend_pid=$!
  address=
  for _ in $(seq 100); do
    address=$(sed -n 's/^listening on //p' "$work/backend.out")
    [ -n "$address" ] && break
    kill -0 "$backend_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$address" ]; then
    cat "$work/backend.out" >&2
    echo "demo: the test backend did not start" >&2
    exit 1
  fi
  note "listening on $address; every login succeeds and receives the VPN configuration" \
    "server \"$server\", dev tun, the CA, the client certificate and key, \"remote-cert-tls server\"" \
    "the SDK's settings (TLS material for the backend): $work/backend/backend.conf"

  step 6 "The example host: log in, tunnel up, ping, details, counters, reconnect, stop"
  note "\$ quorvel-vpn-host --ping --reconnect $address demo demo-token" \
    "(the SDK's log lines are left out here; they go to build/demo/sdk2.log)" ""
  cd "$work/host"
  # The host's own lines only: the SDK's log lines on standard output begin
  # with a time stamp and are followed by blank lines.
  exec 3> >(awk '!/^\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]+ / && NF { print "  " $0; fflush() }')
  filter_pid=$!
  # In the background, so that a signal to this script is handled at once.
  QUORVEL_SDK2_SETTINGS="$work/backend/backend.conf" \
    "$build/examples/quorvel-vpn-host" --ping --reconnect "$address" demo demo-token >&3 2>&1 &
  host_pid=$!
  host_status=0
  wait "$host_pid" || host_status=$?
  host_pid=
  exec 3>&-
  wait "$filter_pid" || true
  cp sdk2.log "$build/sdk2.log" 2>/dev/null || true
  if [ "$host_status" -ne 0 ]; then
    echo "demo: the example host failed (exit status $host_status); see build/demo/sdk2.log" >&2
    exit 1
  fi
  exit 0
fi

cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/demo

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root: it installs packages and makes network namespaces and tun devices." >&2
  echo "demo: run it as root, e.g. sudo scripts/demo.sh" >&2
  exit 1
fi
[ -c /dev/net/tun ] || { echo "demo: this machine has no tun device (/dev/net/tun)" >&2; exit 1; }

step 1 "Installing what the demo needs (scripts/setup.sh)"
scripts/setup.sh
note "the Debian packages are in place"

step 2 "Building the library, the example host and the test backend (build/demo)"
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE= >/dev/null
cmake --build "$build" --target quorvel-vpn-host quorvel-test-backend
note "built: $build/examples/quorvel-vpn-host, $build/tests/support/quorvel-test-backend"

step 3 "A private network (tests/e2e/tunnel_env.sh)"
status=0
CI=true tests/e2e/tunnel_env.sh "$root/scripts/demo.sh" --in-network "$build" || status=$?

step 7 "Cleaning up"
note "the namespaces, the openvpn server, the test backend and the temporary files are gone" \
  "the SDK's log of the run: build/demo/sdk2.log"
case $status in
  0) printf '\n%sdemo: done%s\n' "$bold" "$plain" ;;
  130 | 143) echo "demo: interrupted" >&2 ;;
  *) echo "demo: failed (exit status $status)" >&2 ;;
esac
exit "$status"
