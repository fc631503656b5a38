#!/usr/bin/env bash
# Runs a command on the client side of a private test network with real
# openvpn servers:
#
#   tests/e2e/tunnel_env.sh <command> [args...]
#
# Two network namespaces joined by a veth pair, over IPv4 and IPv6; the server
# namespace runs an openvpn 2.6 server over UDP, one over TCP, one over UDP
# that pushes a debugging verbosity and one over UDP on IPv6 whose tunnel
# carries IPv6 too, with a fresh CA and certificates. The command runs in
# the client namespace with E2E_* variables that describe the network (see
# below). Everything made here is removed when the script ends, also when
# the command fails or the script is interrupted.
#
# Exit status: the command's. When the machine cannot host the network (not
# root, no tun device, no namespaces) the script says why and exits 77, the
# skip status; with CI=true it fails instead.
set -euo pipefail

cannot_run() {
  if [ "${CI:-}" = "true" ]; then
    echo "e2e: cannot run: $*" >&2
    exit 1
  fi
  echo "e2e: skipped: $*"
  exit 77
}

[ $# -ge 1 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }
# Listing a test executable's cases (ctest's test discovery) needs no network.
if [ $# -eq 2 ] && [ "$2" = "--gtest_list_tests" ]; then exec "$1" "$2"; fi
[ "$(id -u)" -eq 0 ] || cannot_run "needs root for network namespaces and tun devices"
[ -c /dev/net/tun ] || cannot_run "no tun device (/dev/net/tun)"
command -v ip >/dev/null || cannot_run "iproute2 (ip) is not installed"
command -v openssl >/dev/null || cannot_run "openssl is not installed"
openvpn=${QUORVEL_E2E_OPENVPN:-/usr/sbin/openvpn}
[ -x "$openvpn" ] || cannot_run "no openvpn daemon at $openvpn"

# Unique names, so that runs can go on side by side.
id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
ns_server=qv-$id-srv
ns_client=qv-$id-cli
veth_server=qv${id}s
veth_client=qv${id}c
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-e2e-XXXXXX")
server_pids=()
command_pid=

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$command_pid" ]; then
    kill "$command_pid" 2>/dev/null || true
    wait "$command_pid" 2>/dev/null || true
  fi
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # openvpn ends on SIGTERM within moments; giving it that time keeps the
  # SIGKILL sweep below (and the shell's "Killed" report) for a stuck one.
  local _ running
  for _ in $(seq 50); do
    running=0
    for pid in "${server_pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    [ "$running" = 0 ] && break
    sleep 0.1
  done
  for ns in "$ns_client" "$ns_server"; do
    if ip netns list | grep -qw "$ns"; then
      # Whatever still runs in the namespace (a daemon left by a crashed
      # test) goes with it.
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$ns_server" 2>/dev/null || cannot_run "cannot create network namespaces"
ip netns add "$ns_client"
ip link add "$veth_server" type veth peer name "$veth_client"
ip link set "$veth_server" netns "$ns_server"
ip link set "$veth_client" netns "$ns_client"
server_ip=10.199.0.1
client_ip=10.199.0.2
ip -n "$ns_server" addr add "$server_ip/24" dev "$veth_server"
ip -n "$ns_client" addr add "$client_ip/24" dev "$veth_client"
for ns in "$ns_server" "$ns_client"; do ip -n "$ns" link set lo up; done
ip -n "$ns_server" link set "$veth_server" up
ip -n "$ns_client" link set "$veth_client" up
# IPv6 beside it, for a server reached over IPv6 that pushes IPv6 too.
server_ip6=fd00:199::1
client_ip6=fd00:199::2
ip -n "$ns_server" addr add "$server_ip6/64" dev "$veth_server" nodad
ip -n "$ns_client" addr add "$client_ip6/64" dev "$veth_client" nodad

# PKI: a CA, the server, a client the server admits ("client"), one it
# refuses ("denied"), and a CA that has nothing to do with the server.
pki=$work/pki
mkdir -p "$pki"
new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
new_ca() {  # <name> <common name>
  new_key "$pki/$1.key"
  openssl req -x509 -new -key "$pki/$1.key" -out "$pki/$1.crt" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
new_cert() {  # <name> <extended key usage>
  new_key "$pki/$1.key"
  openssl req -new -key "$pki/$1.key" -out "$pki/$1.csr" -subj "/CN=$1"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$2" \
    >"$pki/$1.ext"
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -out "$pki/$1.crt" -days 2 -extfile "$pki/$1.ext" 2>/dev/null
}
new_ca ca "quorvel e2e CA"
new_ca rogue-ca "quorvel e2e rogue CA"
new_cert server serverAuth
new_cert client clientAuth
new_cert denied clientAuth

# Clients need a file in the client-config directory to be admitted.
mkdir -p "$work/ccd"
: >"$work/ccd/client"

start_server() {  # <name> <proto> <port> <tun network> [more config lines]
  local conf=$work/$1.conf log=$work/$1.log
  cat >"$conf" <<EOF
mode server
tls-server
dev tun
topology subnet
server $4 255.255.255.0
proto $2
port $3
ca $pki/ca.crt
cert $pki/server.crt
key $pki/server.key
dh none
keepalive 10 60
client-config-dir $work/ccd
ccd-exclusive
verb 3
${5:-}
EOF
  ip netns exec "$ns_server" "$openvpn" --config "$conf" >"$log" 2>&1 &
  server_pids+=($!)
  for _ in $(seq 100); do
    grep -q "Initialization Sequence Completed" "$log" && return 0
    kill -0 "${server_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "e2e: the $1 server did not start:" >&2
  cat "$log" >&2
  exit 1
}
start_server udp udp 1194 10.201.0.0
start_server tcp tcp-server 1195 10.202.0.0
# One that pushes the daemon's debugging verbosity, which logs session keys,
# in each spelling a client's daemon reads as "verb".
start_server loud udp 1196 10.203.0.0 "$(printf '%s\n' 'push "verb 11"' 'push "\"verb\" 11"' "push \"'verb' 11\"")"
# One reached over IPv6 that gives the tunnel an IPv6 network as well.
start_server v6 udp6 1197 10.204.0.0 "server-ipv6 fd00:204::/64"

# SDK settings naming the same daemon, for commands that run a tunnel through
# the SDK with TLS material of their own (the tunnel benchmark).
printf 'openvpn_binary = %s\n' "$openvpn" >"$work/settings.conf"

# Sanitized builds: the suppressions for the hosts the tests run (see
# tests/support/host_lsan.supp), copied where a host run under another
# account can read them once a test opens $work to it.
install -m 0644 "$(dirname "$(realpath "$0")")/../support/host_lsan.supp" "$work/host_lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/host_lsan.supp"

# In the background, so that a signal to this script is handled at once.
ip netns exec "$ns_client" env \
  E2E_SERVER_IP="$server_ip" \
  E2E_CLIENT_IP="$client_ip" \
  E2E_UDP_PORT=1194 \
  E2E_UDP_GATEWAY=10.201.0.1 \
  E2E_TCP_PORT=1195 \
  E2E_TCP_GATEWAY=10.202.0.1 \
  E2E_LOUD_PORT=1196 \
  E2E_LOUD_GATEWAY=10.203.0.1 \
  E2E_SERVER_IP6="$server_ip6" \
  E2E_V6_PORT=1197 \
  E2E_V6_GATEWAY=10.204.0.1 \
  E2E_V6_GATEWAY6=fd00:204::1 \
  E2E_DEAD_PORT=1999 \
  E2E_PKI="$pki" \
  E2E_WORK="$work" \
  E2E_OPENVPN="$openvpn" \
  E2E_SERVER_NS="$ns_server" \
  E2E_CLIENT_NS="$ns_client" \
  QUORVEL_SDK2_SETTINGS="$work/settings.conf" \
  "$@" &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=
if [ "$status" -ne 0 ]; then
  for log in "$work"/udp.log "$work"/tcp.log "$work"/loud.log "$work"/v6.log; do
    echo "--- $(basename "$log") (server side)"
    tail -n 30 "$log"
  done
fi
exit "$status"
