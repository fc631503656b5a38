#!/usr/bin/env bash
# Installs the library into a temporary prefix, builds a host against it and
# runs the host against the test backend. A C host (.c) builds on the
# library alone; a C++ host (.cc) that uses the generated protocol code also
# names the RPC and protocol libraries it calls. The host is built in the
# given language standard, either with the library's pkg-config file or as a
# CMake project (CMakeLists.txt here) that finds the library's package.
#
#   run.sh BUILD_DIR HOST_SOURCE TEST_BACKEND pkg-config|find-package STANDARD [COMPILER_FLAGS...]
#
# STANDARD is c99, c++17, c++20, ...
set -euo pipefail
build_dir=$1 host_source=$2 test_backend=$3 build_with=$4 standard=$5
shift 5

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-host-XXXXXX")
backend_pid=
cleanup() {
  if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
case $host_source in
  *.c) language=C packages=(quorvel-sdk2) ;;
  *.cc) language=CXX packages=(quorvel-sdk2 grpc++ protobuf) ;;
  *) echo "run.sh: a host is a .c or .cc file: $host_source" >&2; exit 2 ;;
esac
case $build_with in
  pkg-config)
    libdir=$(dirname "$(find "$work/prefix" -name quorvel-sdk2.pc -print -quit)")
    export PKG_CONFIG_PATH="$libdir"
    libdir=$(dirname "$libdir")
    if [ "$language" = C ]; then compile=(cc -std="$standard" -pedantic); else compile=(c++ -std="$standard"); fi
    # shellcheck disable=SC2046
    "${compile[@]}" -Wall -Wextra -Werror "$@" -o "$work/host" "$host_source" \
      $(pkg-config --cflags --libs "${packages[@]}") -Wl,-rpath,"$libdir"
    ;;
  find-package)
    version=$(sed -n 's/^Version: //p' "$(find "$work/prefix" -name quorvel-sdk2.pc -print -quit)")
    number=${standard#c++}
    number=${number#c}
    cmake -S "$(dirname "$(readlink -f "$0")")" -B "$work/host-build" \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DHOST_SOURCE="$(readlink -f "$host_source")" -DSDK_VERSION="$version" \
      -DCMAKE_"$language"_STANDARD="$number" -DCMAKE_"$language"_STANDARD_REQUIRED=ON \
      -DCMAKE_"$language"_EXTENSIONS=OFF \
      -DCMAKE_"$language"_FLAGS="$*" -DCMAKE_EXE_LINKER_FLAGS="$*" >"$work/host-cmake.log" 2>&1 ||
      { cat "$work/host-cmake.log" >&2; exit 1; }
    cmake --build "$work/host-build" >"$work/host-build.log" 2>&1 || { cat "$work/host-build.log" >&2; exit 1; }
    ln -s "$work/host-build/host" "$work/host"
    ;;
  *) echo "run.sh: build with pkg-config or find-package, not $build_with" >&2; exit 2 ;;
esac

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
# In sanitized builds: see tests/support/host_lsan.supp.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0" \
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$(readlink -f "$0")")/../../support/host_lsan.supp" \
QUORVEL_SDK2_SETTINGS="$work/pki/backend.conf" "$work/host" "$address"
