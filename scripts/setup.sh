#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# demo need. Idempotent: apt is only asked when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # protocol and RPC
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev
  # SDK
  libspdlog-dev libfmt-dev libexpected-dev libssl-dev openssl
  # the tunnel's data plane
  openvpn
  # bridge
  libboost-dev
  # tests and benchmarks (chromium: what a web page sees of the bridge)
  libgtest-dev libgmock-dev iproute2 iputils-ping iperf3 wrk chromium
  # hosts with file capabilities, staged with a run path of their own, and a
  # tun node of the tests' own
  libcap2-bin patchelf mount
  # the sources of the Latin-1 locale that the profile reader's test builds
  locales
  # what the checker runs (binutils also gives the exports test its nm)
  binutils gawk grep dpkg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root (or install them) to continue" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
