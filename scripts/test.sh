#!/usr/bin/env bash
# Builds everything and runs every test: the whole suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the threaded tests (ctest label "tsan")
# again under ThreadSanitizer. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0

run_suite() {  # <build dir> <sanitizers> [ctest args...]
  local dir=$1 sanitize=$2
  shift 2
  # Configured for /usr, the prefix of an installation on Debian, so that the
  # installed-tree tests build hosts against its multiarch layout.
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUORVEL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" "$@" || status=1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite build/asan address,undefined
run_suite build/tsan thread -L tsan
exit $status
