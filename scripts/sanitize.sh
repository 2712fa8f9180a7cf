#!/bin/sh
# Builds everything under sanitizers in a build directory of its own and runs the whole test suite
# there. Every sanitizer halts on its first report, so any finding fails the run, leaks included.
#
#   sh scripts/sanitize.sh          AddressSanitizer and UndefinedBehaviorSanitizer
#   sh scripts/sanitize.sh thread   ThreadSanitizer (make sanitize-thread)
#
# Environment: SANITIZE_BUILD_DIR (default build-sanitize, or build-sanitize-thread), JOBS
# (default: the number of CPUs), CXX to pick the compiler (gcc unless told otherwise).
set -eu
cd "$(dirname "$0")/.."
mode=${1:-address}
case "$mode" in
  address) flag=-DIPCPOKE_SANITIZE=ON; default_dir=build-sanitize ;;
  thread) flag=-DIPCPOKE_SANITIZE_THREAD=ON; default_dir=build-sanitize-thread ;;
  *) echo "sanitize.sh: unknown mode '$mode' (address or thread)" >&2; exit 2 ;;
esac
build_dir=${SANITIZE_BUILD_DIR:-$default_dir}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

sh scripts/ensure-deps.sh libgtest-dev jq --optional scdoc "the man pages and their test" \
  --optional man-db "the man page test" --optional lintian "linting the package in its test" \
  --optional pkg-config "building against the pkg-config file in the install test" \
  --optional tshark "the capture dissector's test" --optional zsh "the zsh completion's test"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$flag" \
  -DIPCPOKE_BUILD_TESTS=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
cmake --build "$build_dir" -j "$jobs" --target suite

# Child processes the tests start (the manager, services, the tool) inherit these.
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Hosts forked from a test process that already runs threads start worker threads of their own;
# the child then has only the thread that forked, which is all a forked host needs.
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:die_after_fork=0
export ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
# A sanitized program runs a few times slower, so the per-test limit is wider than `make test`'s.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900
