#!/bin/sh
# Builds the libFuzzer targets with clang and runs each one for FUZZ_SECONDS over a scratch copy
# of its seed corpus, so the committed corpus only grows by hand. Every committed input runs
# first, which replays the regression inputs of earlier crashes. A target that crashes, leaks or
# breaks an invariant fails the run; its input is kept under fuzz/artifacts/.
#
# Environment: FUZZ_SECONDS (default 60), FUZZ_BUILD_DIR (default build-fuzz), FUZZ_TARGETS (a
# space-separated subset), JOBS (default: the number of CPUs).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
targets=${FUZZ_TARGETS:-"fuzz_parcel fuzz_frame_decoder fuzz_manager_request fuzz_call_arguments fuzz_interface"}

# The largest input worth trying per target: a few frames or requests, or a long command line.
max_len() {
  case $1 in
    fuzz_parcel) echo 4096 ;;
    fuzz_frame_decoder) echo 131072 ;;
    fuzz_manager_request) echo 16384 ;;
    fuzz_call_arguments) echo 8192 ;;
    fuzz_interface) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

sh scripts/ensure-deps.sh clang
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DIPCPOKE_BUILD_FUZZ=ON -DIPCPOKE_BUILD_TESTS=OFF -DIPCPOKE_SANITIZE=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzzers

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ipcpoke-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p fuzz/artifacts
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=""
for target in $targets; do
  mkdir -p "$scratch/$target"
  if [ -d "fuzz/corpus/$target" ]; then cp -R "fuzz/corpus/$target/." "$scratch/$target/"; fi
  log="$scratch/$target.log"
  echo "== $target: ${seconds}s"
  if "$build_dir/fuzz/$target" "$scratch/$target" -max_total_time="$seconds" \
    -max_len="$(max_len "$target")" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$root/fuzz/artifacts/$target-" >"$log" 2>&1; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$log" || true
  else
    echo "$target FAILED; its report:" >&2
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)' "$log" | tail -n 60 >&2
    failed="$failed $target"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzzing failed:$failed (inputs in fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzzing passed: $targets"
