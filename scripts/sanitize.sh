#!/bin/sh
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer in a build directory of
# its own and runs the whole test suite there. Every sanitizer halts on its first report, so any
# finding fails the run, leaks included.
#
# Environment: SANITIZE_BUILD_DIR (default build-sanitize), JOBS (default: the number of CPUs),
# CXX to pick the compiler (gcc unless told otherwise).
set -eu
cd "$(dirname "$0")/.."
build_dir=${SANITIZE_BUILD_DIR:-build-sanitize}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

sh scripts/ensure-deps.sh libgtest-dev jq --optional scdoc "the man pages and their test" \
  --optional man-db "the man page test" --optional lintian "linting the package in its test" \
  --optional pkg-config "building against the pkg-config file in the install test"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPCPOKE_SANITIZE=ON \
  -DIPCPOKE_BUILD_TESTS=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
cmake --build "$build_dir" -j "$jobs" --target suite

# Child processes the tests start (the manager, services, the tool) inherit these.
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS UBSAN_OPTIONS
# A sanitized program runs a few times slower, so the per-test limit is wider than `make test`'s.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900
