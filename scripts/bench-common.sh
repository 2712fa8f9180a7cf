# shellcheck shell=sh
# The parts scripts/bench.sh and scripts/bench-compare.sh share, sourced by both: the release
# build, the private manager and demo, and the quartiles of a set of samples. Not a
# program of its own.
#
# The sourcing script sets ROOT (the source tree the scripts come from) and BENCH_NAME (the
# prefix of its notes) first; the functions below read the variables named beside each.

JOBS=${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}

note() { printf '%s: %s\n' "$BENCH_NAME" "$*" >&2; }
die() {
  note "$*"
  exit 1
}

# build_release SOURCE BUILD [TARGET...]: a Release build of SOURCE with the benchmarks and
# without the tests, in BUILD; only the targets named, when any are. The logs stay in BUILD.
build_release() {
  source_dir=$1
  build_dir=$2
  shift 2
  mkdir -p "$build_dir"
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DIPCPOKE_BUILD_BENCH=ON \
    -DIPCPOKE_BUILD_TESTS=OFF >"$build_dir/configure.log" 2>&1 ||
    { cat "$build_dir/configure.log" >&2; die "configure failed in $build_dir"; }
  targets=""
  for target in "$@"; do targets="$targets --target $target"; done
  # shellcheck disable=SC2086  # targets is a list of options
  cmake --build "$build_dir" -j "$JOBS" $targets >"$build_dir/build.log" 2>&1 ||
    { tail -40 "$build_dir/build.log" >&2; die "build failed in $build_dir"; }
}

# wait_until SECONDS COMMAND...: retries the command every 20 ms until it succeeds.
wait_until() {
  limit=$(($1 * 50))
  shift
  tries=0
  until "$@" >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt "$limit" ] || return 1
    sleep 0.02
  done
}

kv() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# TOOL is the ipcpoke binary asked; IPCPOKE_MANAGER_SOCKET names the manager it asks.
service_found() { "$TOOL" check "$1" 2>/dev/null | grep -q ': found$'; }
service_gone() { "$TOOL" check "$1" 2>/dev/null | grep -q ': not found$'; }

# start_manager LOG: the manager of BIN on IPCPOKE_MANAGER_SOCKET, its pid in MANAGER_PID and
# PIDS, once it answers.
start_manager() {
  "$BIN/ipcpoke-manager" --socket "$IPCPOKE_MANAGER_SOCKET" >"$1" 2>&1 &
  MANAGER_PID=$!
  PIDS="$PIDS $MANAGER_PID"
  wait_until 10 service_gone echo || { cat "$1" >&2; die "the manager did not start"; }
}

# start_demo N LOG: ipcpoke-demo of BIN with N extra echo services, its pid in DEMO_PID and
# PIDS, once its last name is registered.
start_demo() {
  "$BIN/ipcpoke-demo" --extra "$1" >"$2" 2>&1 &
  DEMO_PID=$!
  PIDS="$PIDS $DEMO_PID"
  last=$(($1 - 1))
  wait_until 300 service_found "echo-$last" || { cat "$2" >&2; die "the demo did not register $1 services"; }
  service_found adder || die "the demo did not register adder"
}
# stop_demo: stops DEMO_PID and waits for its names to go.
stop_demo() {
  stop_pid "$DEMO_PID"
  wait_until 30 service_gone echo || die "the demo's names outlived it"
}

# stop_pid PID: one process of PIDS stopped, reaped and taken out of PIDS, so that the end's
# stop_all never signals a process that has its number since.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  PIDS=$(for pid in $PIDS; do [ "$pid" = "$1" ] || printf '%s ' "$pid"; done)
}
# stop_all: every process in PIDS, stopped and reaped.
stop_all() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
}

# open_work STEM: a private temporary directory in WORK for the run's sockets and files, and the
# exit trap that stops every process in PIDS and removes it; an interrupt ends the run through it.
open_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  PIDS=""
  trap 'stop_all; rm -rf "$WORK"' EXIT
  trap 'exit 130' INT TERM
}

# quartiles FILE...: "median q1 q3" of the numbers in the files, one a line, the quartiles taken
# by linear interpolation as job-timer takes them.
quartiles() {
  cat "$@" | sort -g | awk '
    function q(p,   pos, lo, f) {
      pos = p * (NR - 1); lo = int(pos)
      if (lo + 1 >= NR) return v[NR]
      f = pos - lo
      return v[lo + 1] + f * (v[lo + 2] - v[lo + 1])
    }
    { v[NR] = $1 }
    END { printf "%.4f %.4f %.4f\n", q(0.5), q(0.25), q(0.75) }'
}

# summarize KEY: appends "KEY median q1 q3" of $WORK/samples/KEY to $WORK/times.
summarize() {
  echo "$1 $(quartiles "$WORK/samples/$1")" >>"$WORK/times"
}
