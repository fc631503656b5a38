#!/usr/bin/env bash
# Installs the library into a temporary prefix, builds a host against it with
# its pkg-config file in the given language standard, and runs the host
# against the test backend. A C host (.c) builds on the library alone; a C++
# host (.cc) that uses the generated protocol code also names the RPC and
# protocol libraries it calls.
#
#   run.sh BUILD_DIR HOST_SOURCE TEST_BACKEND STANDARD [COMPILER_FLAGS...]
#
# STANDARD is c99, c++17, c++20, ...
set -euo pipefail
build_dir=$1 host_source=$2 test_backend=$3 standard=$4
shift 4

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-host-XXXXXX")
backend_pid=
cleanup() {
  if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name quorvel-sdk2.pc -print -quit)")
export PKG_CONFIG_PATH="$libdir"
libdir=$(dirname "$libdir")
case $host_source in
  *.c) compile=(cc -std="$standard" -pedantic) packages=(quorvel-sdk2) ;;
  *.cc) compile=(c++ -std="$standard") packages=(quorvel-sdk2 grpc++ protobuf) ;;
  *) echo "run.sh: a host is a .c or .cc file: $host_source" >&2; exit 2 ;;
esac
# shellcheck disable=SC2046
"${compile[@]}" -Wall -Wextra -Werror "$@" -o "$work/host" "$host_source" \
  $(pkg-config --cflags --libs "${packages[@]}") -Wl,-rpath,"$libdir"

mkdir "$work/pki" "$work/run"
"$test_backend" --pki-dir "$work/pki" >"$work/backend.out" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/backend.out" && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$work/backend.out")
[ -n "$address" ] || { cat "$work/backend.out" >&2; echo "test backend did not start" >&2; exit 1; }

cd "$work/run"
# In sanitized builds: see lsan.supp.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0" \
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$(readlink -f "$0")")/lsan.supp" \
QUORVEL_SDK2_SETTINGS="$work/pki/backend.conf" "$work/host" "$address"
