#!/bin/sh
# The whole-process benchmark: builds in release mode, starts a private manager and the demo
# services with N extra echo services (N = 100, 1000, 10000), times each job many times next to
# the floor programs built from bench/, runs the microbenchmarks, and prints one table of medians,
# spreads, ratios and their targets. The table is also written as build-bench/bench.csv, and list
# time against N as build-bench/list-time.png when gnuplot is present.
#
# Beside ipcpoke it times the D-Bus tools on a private bus of their own: a dbus-daemon with
# bench/dbus/bench-bus.conf on a socket in the run's temporary directory (never the system's or a
# user's bus), and bench/dbus/name_holder.py holding the same N names. Without dbus-daemon,
# dbus-send, busctl or the Python binding, those rows are skipped with a note.
#
# BENCH_QUICK=1 makes a small smoke run (small N, few repetitions) for CI. BENCH_TIMER=own times
# with bench/floor/job_timer.c even where hyperfine is installed. The script fails only when a job
# fails or a part cannot start; a figure that misses its target is reported, never fatal.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=bench
. "$ROOT/scripts/bench-common.sh"
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
BIN=$BUILD/bin
QUICK=${BENCH_QUICK:-0}

if [ "$QUICK" = 1 ]; then
  SIZES="10 50 250"
  RUNS_SHORT=5
  ROUNDS=1
  SHORT_ROUNDS=1
  WARMUP=1
  MICRO_ARGS="--benchmark_min_time=0.01 --benchmark_repetitions=2"
  LOOKUP_TRIPS=2000
  LOAD_SECONDS=0.3
else
  SIZES="100 1000 10000"
  RUNS_SHORT=300
  ROUNDS=5
  # The short jobs take a few milliseconds each, so a minute's change of load moves their medians
  # by more than the margins they are judged by: they take turns in finer rounds than the rest.
  SHORT_ROUNDS=20
  WARMUP=5
  MICRO_ARGS="--benchmark_min_time=0.2 --benchmark_repetitions=5"
  LOOKUP_TRIPS=20000
  LOAD_SECONDS=2
fi

# --- dependencies and build -------------------------------------------------------------------

sh "$ROOT/scripts/ensure-deps.sh" libbenchmark-dev || exit 1
# The timer and the plot are optional; as root they are installed, otherwise their fallbacks run.
if [ "$(id -u)" = 0 ]; then
  sh "$ROOT/scripts/ensure-deps.sh" hyperfine gnuplot-nox || note "optional tools not installed"
  # The D-Bus peers: the bus daemon, dbus-send, busctl, and the binding the name holder is written
  # with.
  sh "$ROOT/scripts/ensure-deps.sh" dbus-daemon dbus-bin systemd python3-dbus python3-gi ||
    note "the D-Bus peers could not be installed"
fi

note "building in $BUILD (Release)"
build_release "$ROOT" "$BUILD"

TIMER=own
if [ "${BENCH_TIMER:-}" != own ] && command -v hyperfine >/dev/null 2>&1; then TIMER=hyperfine; fi
note "timing with $TIMER"

# --- private processes ------------------------------------------------------------------------

open_work ipcpoke-bench

export IPCPOKE_MANAGER_SOCKET="$WORK/manager.sock"
# Bounds every request, so a hung peer fails its job instead of hanging the run.
export IPCPOKE_TIMEOUT_MS=20000
TOOL=$BIN/ipcpoke
FLOOR_SOCKET=$WORK/floor.sock

# The D-Bus side: found only when every peer is there, skipped with a note otherwise.
DBUS=0
BUS_ADDRESS=unix:path=$WORK/bus.sock
HOLDER_PYTHON=""
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' 2>/dev/null; then
    HOLDER_PYTHON=$candidate
    break
  fi
done
dbus_missing=""
for tool in dbus-daemon dbus-send busctl; do
  command -v "$tool" >/dev/null 2>&1 || dbus_missing="$dbus_missing $tool"
done
[ -n "$HOLDER_PYTHON" ] || dbus_missing="$dbus_missing python3-dbus/python3-gi"
if [ -z "$dbus_missing" ]; then
  DBUS=1
else
  note "D-Bus rows skipped: missing$dbus_missing"
fi
DBUS_NAME=org.ipcpoke.bench.echo
bus_has() {
  dbus-send --bus="$BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
bus_lacks() { ! bus_has "$1"; }

"$BIN/floor-echo-server" "$FLOOR_SOCKET" >"$WORK/floor.log" 2>&1 &
PIDS="$PIDS $!"
wait_until 10 "$BIN/floor-client" "$FLOOR_SOCKET" || die "the floor echo server did not start"

start_manager "$WORK/manager.log"

BUS_PID=""
HOLDER_PID=""
if [ "$DBUS" = 1 ]; then
  dbus-daemon --nofork --config-file="$ROOT/bench/dbus/bench-bus.conf" --address="$BUS_ADDRESS" \
    >"$WORK/bus.log" 2>&1 &
  BUS_PID=$!
  PIDS="$PIDS $BUS_PID"
  wait_until 10 dbus-send --bus="$BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId || { cat "$WORK/bus.log" >&2; die "the private bus did not start"; }
fi
start_holder() {
  [ "$DBUS" = 1 ] || return 0
  "$HOLDER_PYTHON" "$ROOT/bench/dbus/name_holder.py" "$BUS_ADDRESS" "$1" >"$WORK/holder.log" 2>&1 &
  HOLDER_PID=$!
  PIDS="$PIDS $HOLDER_PID"
  wait_until 300 grep -q '^ready$' "$WORK/holder.log" || { cat "$WORK/holder.log" >&2; die "the name holder did not take $1 names"; }
}
stop_holder() {
  [ "$DBUS" = 1 ] || return 0
  stop_pid "$HOLDER_PID"
  wait_until 30 bus_lacks "$DBUS_NAME" ||
    die "the name holder's names outlived it"
}

# --- timing -----------------------------------------------------------------------------------

# Each quoted for hyperfine, which splits its command the way a shell would.
quote_args() {
  for arg in "$@"; do
    printf "'%s' " "$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")"
  done
}

# sample_job KEY RUNS COMMAND...: appends RUNS timings of the command (milliseconds, one a line)
# to $WORK/samples/KEY.
# With PIPED=1 the job's standard output is a pipe read to its end, as in `job | next`, instead
# of /dev/null.
PIPED=0
sample_job() {
  key=$1
  runs=$2
  shift 2
  note "timing $key: $runs runs"
  warmup=${JOB_WARMUP:-$WARMUP}
  if [ "$TIMER" = hyperfine ]; then
    output=null
    [ "$PIPED" = 0 ] || output=pipe
    hyperfine -N --style none --output="$output" --warmup "$warmup" --runs "$runs" \
      --export-json "$WORK/$key.json" "$(quote_args "$@")" >"$WORK/$key.log" 2>&1 ||
      { cat "$WORK/$key.log" >&2; die "job failed: $*"; }
    awk '/"times": \[/ { on = 1; next } on && /\]/ { on = 0 } on { gsub(/[ ,]/, ""); print $0 * 1000 }' \
      "$WORK/$key.json" >>"$WORK/samples/$key"
  else
    pipe_flag=""
    [ "$PIPED" = 0 ] || pipe_flag=-p
    # shellcheck disable=SC2086  # pipe_flag is empty or one word
    "$BIN/job-timer" -n "$runs" -w "$warmup" -o "$WORK/samples/$key" $pipe_flag -- "$@" >/dev/null ||
      die "job failed: $*"
  fi
}

# usage_job KEY COMMAND...: the kernel's counts for a few runs: peak RSS and voluntary switches.
usage_job() {
  key=$1
  shift
  line=$("$BIN/job-timer" -n 3 -w 1 -- "$@") || die "job failed: $*"
  echo "$key $(kv maxrss_kb "$line") $(kv nvcsw "$line")" >>"$WORK/usage"
}

# field FILE KEY COLUMN: one figure recorded earlier.
field() { awk -v key="$2" -v col="$3" '$1 == key { print $col; exit }' "$1"; }

: >"$WORK/times"
mkdir -p "$WORK/samples"
: >"$WORK/usage"
: >"$WORK/manager_rss"
: >"$WORK/bus_rss"
: >"$WORK/syscalls"
CTL=""
[ -x "$BIN/ipcpokectl" ] && CTL=$BIN/ipcpokectl
DBUS_SEND_CHECK="dbus-send --bus=$BUS_ADDRESS --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:$DBUS_NAME"
BUSCTL_CALL="busctl --address=$BUS_ADDRESS call $DBUS_NAME /org/ipcpoke/bench/echo org.ipcpoke.bench.Echo Echo s hi"
BUSCTL_LIST="busctl --address=$BUS_ADDRESS list"
# rss_of PID: "VmRSS VmHWM" of a running process, in KiB.
rss_of() { awk '/^VmRSS:/ { r = $2 } /^VmHWM:/ { h = $2 } END { print r, h }' "/proc/$1/status"; }
# load_job KEY NAME CLIENTS SECONDS: one lookup-load run; the rate of answers that found the name
# (or, for a name nobody holds, of all answers) and the refused lookups are appended to
# $WORK/samples/KEY and KEY_failures.
load_job() {
  note "lookup load $1: $3 clients, $4 s"
  line=$("$BIN/lookup-load" "$IPCPOKE_MANAGER_SOCKET" "$2" "$3" "$4") || die "lookup-load failed"
  case $2 in
    bench-no-such-service) kv answered_rate "$line" >>"$WORK/samples/$1" ;;
    *) kv found_rate "$line" >>"$WORK/samples/$1" ;;
  esac
  kv refused "$line" >>"$WORK/samples/$1_failures"
}
FIRST_N=""
# sample_short_job KEY RUNS: one turn of the short job KEY.
# shellcheck disable=SC2086  # the D-Bus command lines are plain words
sample_short_job() {
  case $1 in
    floor) sample_job floor "$2" "$BIN/floor-client" "$FLOOR_SOCKET" ;;
    true) sample_job true "$2" /bin/true ;;
    floor_cxx_dynamic) sample_job floor_cxx_dynamic "$2" "$BIN/floor-client-cxx" "$FLOOR_SOCKET" ;;
    floor_cxx_static)
      sample_job floor_cxx_static "$2" "$BIN/floor-client-cxx-static" "$FLOOR_SOCKET" ;;
    check) sample_job check "$2" "$TOOL" check echo ;;
    call) sample_job call "$2" "$TOOL" call echo 1 s16 hi ;;
    check_static) sample_job check_static "$2" "$BIN/ipcpoke-static" check echo ;;
    check_dynamic) sample_job check_dynamic "$2" "$BIN/ipcpoke-dynamic" check echo ;;
    call_static) sample_job call_static "$2" "$BIN/ipcpoke-static" call echo 1 s16 hi ;;
    call_described) sample_job call_described "$2" "$TOOL" call described-echo 1 s16 hi ;;
    ctl_call) sample_job ctl_call "$2" "$CTL" call described-echo echo hi ;;
    dbus_check) sample_job dbus_check "$2" $DBUS_SEND_CHECK ;;
    dbus_call) sample_job dbus_call "$2" $BUSCTL_CALL ;;
    *) die "no short job $1" ;;
  esac
}

LAST_N=""
for n in $SIZES; do
  note "demo and name holder with $n extra names"
  start_demo "$n" "$WORK/demo.log"
  start_holder "$n"
  if [ -z "$FIRST_N" ]; then
    FIRST_N=$n
    # The short jobs take turns in rounds, so that a change in the machine's load while they run
    # falls on the floor, on ipcpoke and on the D-Bus tools alike and the ratios compare like with
    # like.
    per_round=$((RUNS_SHORT / SHORT_ROUNDS))
    short_jobs="floor true floor_cxx_dynamic floor_cxx_static check call check_static check_dynamic \
call_static"
    [ "$DBUS" != 1 ] || short_jobs="$short_jobs dbus_check dbus_call"
    # ipcpokectl's call of a described method and ipcpoke's call of the same request, to a service
    # that is there for these rounds only, so the listings below count the same names as ever.
    if [ -n "$CTL" ]; then
      short_jobs="$short_jobs call_described ctl_call"
      "$BIN/bench-described-echo" >"$WORK/described.log" 2>&1 &
      DESCRIBED_PID=$!
      PIDS="$PIDS $DESCRIBED_PID"
      wait_until 10 service_found described-echo ||
        { cat "$WORK/described.log" >&2; die "the described echo did not register"; }
    fi
    # shellcheck disable=SC2086
    short_count=$(echo $short_jobs | wc -w)
    round=0
    while [ "$round" -lt "$SHORT_ROUNDS" ]; do
      # Each round starts one job further on: a job timed right after another that wakes the same
      # daemons runs warmer than one timed after an unrelated job, so a fixed order would favour
      # some rows over others, the same binary included.
      turn=0
      while [ "$turn" -lt "$short_count" ]; do
        # shellcheck disable=SC2086  # a list of plain words
        job=$(echo $short_jobs | cut -d ' ' -f $(((round + turn) % short_count + 1)))
        sample_short_job "$job" "$per_round"
        turn=$((turn + 1))
      done
      # ROUNDS of the longer measurements, spread evenly over the short rounds.
      if [ $((round % (SHORT_ROUNDS / ROUNDS))) -eq 0 ]; then
        # Two raw round trips between processes, the floor a listing's step is set beside.
        "$BIN/floor-client" "$FLOOR_SOCKET" "$((LOOKUP_TRIPS))" >>"$WORK/samples/raw_trip_us" ||
          die "the raw round trips failed"
        # The manager's lookup rate from 16 client processes, the name hosted by the demo.
        load_job lookups_16 echo 16 "$LOAD_SECONDS"
      fi
      round=$((round + 1))
    done
    for key in floor true floor_cxx_dynamic floor_cxx_static check call check_static \
      check_dynamic call_static; do
      summarize "$key"
    done
    if [ -n "$CTL" ]; then
      summarize call_described
      summarize ctl_call
      stop_pid "$DESCRIBED_PID"
      wait_until 30 service_gone described-echo || die "the described echo's name outlived it"
    fi
    if [ "$DBUS" = 1 ]; then
      summarize dbus_check
      summarize dbus_call
      # shellcheck disable=SC2086
      usage_job dbus_check $DBUS_SEND_CHECK
      # shellcheck disable=SC2086
      usage_job dbus_call $BUSCTL_CALL
    fi
    summarize raw_trip_us
    load_job lookups_1 echo 1 "$LOAD_SECONDS"
    load_job lookups_unknown_16 bench-no-such-service 16 "$LOAD_SECONDS"
    for key in lookups_16 lookups_1 lookups_unknown_16; do
      summarize "$key"
      summarize "${key}_failures"
    done
    usage_job check "$TOOL" check echo
    usage_job call "$TOOL" call echo 1 s16 hi
  fi
  # Fewer runs for longer listings keep the whole run to minutes; each still has many samples.
  runs=$((RUNS_SHORT * 100 / (n + 100)))
  [ "$runs" -ge 10 ] || runs=10
  [ "$QUICK" != 1 ] || runs=$RUNS_SHORT
  per_round=$(((runs + ROUNDS - 1) / ROUNDS))
  # A listing of thousands is long enough that one warm-up run a round warms what it needs.
  JOB_WARMUP=1
  round=0
  while [ "$round" -lt "$ROUNDS" ]; do
    sample_job "list_$n" "$per_round" "$TOOL" list
    if [ -n "$CTL" ]; then
      # ipcpokectl's listing is judged with its output piped, against ipcpoke's piped the same way.
      PIPED=1
      sample_job "ctl_list_$n" "$per_round" "$CTL" list
      sample_job "list_piped_$n" "$per_round" "$TOOL" list
      PIPED=0
    fi
    # shellcheck disable=SC2086
    [ "$DBUS" = 0 ] || sample_job "busctl_list_$n" "$per_round" $BUSCTL_LIST
    round=$((round + 1))
  done
  JOB_WARMUP=""
  summarize "list_$n"
  usage_job "list_$n" "$TOOL" list
  if [ -n "$CTL" ]; then
    summarize "ctl_list_$n"
    summarize "list_piped_$n"
  fi
  if [ "$DBUS" = 1 ]; then
    summarize "busctl_list_$n"
    # shellcheck disable=SC2086
    usage_job "busctl_list_$n" $BUSCTL_LIST
    echo "$n $(rss_of "$BUS_PID")" >>"$WORK/bus_rss"
  fi
  if command -v strace >/dev/null 2>&1; then
    strace -c -o "$WORK/strace_$n.txt" "$TOOL" list >/dev/null 2>&1 || die "ipcpoke list failed under strace"
    echo "list_$n $(awk '$NF == "total" { print $4 }' "$WORK/strace_$n.txt")" >>"$WORK/syscalls"
  fi
  echo "$n $(rss_of "$MANAGER_PID")" >>"$WORK/manager_rss"
  LAST_N=$n
  stop_holder
  stop_demo
done

note "microbenchmarks"
# shellcheck disable=SC2086  # MICRO_ARGS is a list of options
"$BIN/ipcpoke_bench" $MICRO_ARGS --benchmark_report_aggregates_only=true \
  --benchmark_filter=-BM_InterfaceCall \
  --benchmark_out="$BUILD/micro.csv" --benchmark_out_format=csv >"$BUILD/micro.txt" 2>&1 ||
  { cat "$BUILD/micro.txt" >&2; die "the microbenchmarks failed"; }
grep -q 'ERROR OCCURRED' "$BUILD/micro.txt" && { grep 'ERROR OCCURRED' "$BUILD/micro.txt" >&2; die "a microbenchmark failed"; }
# The generated proxy against the hand-built call has counters of its own, which one CSV cannot
# hold beside the others': it runs alone, into a file of its own.
# shellcheck disable=SC2086  # MICRO_ARGS is a list of options
"$BIN/ipcpoke_bench" $MICRO_ARGS --benchmark_report_aggregates_only=true \
  --benchmark_filter=BM_InterfaceCall \
  --benchmark_out="$BUILD/interface.csv" --benchmark_out_format=csv >"$BUILD/interface.txt" 2>&1 ||
  { cat "$BUILD/interface.txt" >&2; die "the interface-call microbenchmark failed"; }
grep -q 'ERROR OCCURRED' "$BUILD/interface.txt" &&
  { grep 'ERROR OCCURRED' "$BUILD/interface.txt" >&2; die "the interface-call microbenchmark failed"; }

note "ipcpokectl: wait after a registration, completion at 20,002 names"
CTL_ARGS=$([ "$QUICK" = 1 ] && echo --quick || true)
# shellcheck disable=SC2086  # CTL_ARGS is empty or one option
"$BIN/ctl-bench" $CTL_ARGS >"$WORK/ctl_rows" || die "the ipcpokectl benchmark failed"

note "activation: the first lookup of an activatable name against the service's own start-up"
"$BIN/activation-bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  >"$BUILD/activation.txt" 2>&1 || { cat "$BUILD/activation.txt" >&2; die "the activation benchmark failed"; }
grep -q 'ERROR OCCURRED' "$BUILD/activation.txt" && { grep 'ERROR OCCURRED' "$BUILD/activation.txt" >&2; die "the activation benchmark failed"; }
note "worker threads: echo beside a slow call, sleeper throughput, death watch"
# shellcheck disable=SC2086  # CTL_ARGS is empty or one option
"$BIN/concurrency-bench" $CTL_ARGS >"$WORK/concurrency_rows" ||
  die "the concurrency benchmark failed"

# micro NAME COLUMN AGGREGATE: a column of one aggregate row (real_time=3, bytes/s=6, items/s=7,
# allocs_per_value=11).
micro() {
  awk -F, -v name="\"$1_$3\"" -v col="$2" '$1 == name { print $col; exit }' "$BUILD/micro.csv"
}
# interface_micro NAME COLUMN AGGREGATE: the same for the interface-call run (generated_ns=11,
# hand_built_ns=12, ratio=13).
interface_micro() {
  awk -F, -v name="\"$1_$3\"" -v col="$2" '$1 == name { print $col; exit }' "$BUILD/interface.csv"
}

# --- the table --------------------------------------------------------------------------------

ROWS=$WORK/rows
: >"$ROWS"
# row JOB FIGURE SPREAD RATIO TARGET VERDICT
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$ROWS"; }

rate() { awk -v v="$1" 'BEGIN { printf "%.0f /s", v }'; }
ms() { awk -v v="$1" 'BEGIN { printf (v < 10 ? "%.3f ms" : "%.1f ms"), v }'; }
spread_of() {
  awk -v m="$(field "$WORK/times" "$1" 2)" -v a="$(field "$WORK/times" "$1" 3)" \
    -v b="$(field "$WORK/times" "$1" 4)" 'BEGIN { printf "%.1f%%", (m > 0 ? 100 * (b - a) / m : 0) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# judge VALUE le|ge LIMIT
judge() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == "le") ? (v <= l) : (v >= l)
    print ok ? "meets" : "short" }'
}
median_of() { field "$WORK/times" "$1" 2; }

floor_ms=$(median_of floor)
# timed_row KEY LABEL [LIMIT]: a timed job with its ratio to the floor, judged when LIMIT is given.
timed_row() {
  m=$(median_of "$1")
  r=$(ratio "$m" "$floor_ms")
  if [ $# -ge 3 ]; then
    row "$2" "$(ms "$m")" "$(spread_of "$1")" "${r}x floor" "<= ${3}x floor" "$(judge "$r" le "$3")"
  else
    row "$2" "$(ms "$m")" "$(spread_of "$1")" "${r}x floor" "" ""
  fi
}

timed_row floor "floor: static C, exec + connect + 64-byte round trip"
timed_row true "/bin/true"
timed_row floor_cxx_dynamic "floor in C++, linked dynamically"
timed_row floor_cxx_static "floor in C++, linked statically"
timed_row check "ipcpoke check echo" 1.2
timed_row call "ipcpoke call echo 1 s16 hi" 1.3
if [ "$DBUS" = 1 ]; then
  timed_row dbus_call "busctl call of an echo method, s hi, private bus"
fi
if [ "$DBUS" = 1 ]; then
  timed_row dbus_check "dbus-send --print-reply NameHasOwner, private bus"
fi
timed_row check_static "ipcpoke check echo, linked statically"
timed_row check_dynamic "ipcpoke check echo, linked dynamically"
timed_row call_static "ipcpoke call echo 1 s16 hi, linked statically"
if [ -n "$CTL" ]; then
  timed_row call_described "ipcpoke call described-echo 1 s16 hi"
  timed_row ctl_call "ipcpokectl call described-echo echo hi (the same request, described)"
  # What ipcpokectl adds, in round trips with a service as a tool's run pays them: `ipcpoke call
  # echo` is `ipcpoke check echo` and two of them (the interface-name query and the call), so
  # half their difference in the same rounds is one. The hot loop of the transaction
  # microbenchmark, warm and with the peer awake, prices a round trip at a fraction of that.
  extra_us=$(awk -v a="$(median_of ctl_call)" -v b="$(median_of call_described)" \
    'BEGIN { printf "%.1f", 1000 * (a - b) }')
  trip_us=$(awk -v a="$(median_of call)" -v b="$(median_of check)" \
    'BEGIN { printf "%.1f", 1000 * (a - b) / 2 }')
  trips=$(ratio "$extra_us" "$trip_us")
  row "ipcpokectl call against ipcpoke call, the same request: the extra" "$extra_us us" "" \
    "${trips} round trips of $trip_us us" "<= 1 round trip" "$(judge "$trips" le 1)"
fi

# faster_row LABEL IPCPOKE_KEY PEER_KEY [LIMIT]: how many times faster the ipcpoke job runs than
# its peer in the same rounds, judged when LIMIT is given.
faster_row() {
  f=$(ratio "$(median_of "$3")" "$(median_of "$2")")
  if [ $# -ge 4 ]; then
    row "$1" "" "" "${f}x faster" ">= ${4}x faster" "$(judge "$f" ge "$4")"
  else
    row "$1" "" "" "${f}x faster" "" ""
  fi
}
if [ "$DBUS" = 1 ]; then
  faster_row "side by side: ipcpoke check against dbus-send NameHasOwner" check dbus_check 2
  faster_row "side by side: ipcpoke call against busctl call" call dbus_call
fi

# shellcheck disable=SC2086  # SIZES is a list of numbers
set -- $SIZES
MIDDLE_N=${2:-$1}
raw_trip=$(median_of raw_trip_us)
two_trips=$(awk -v t="$raw_trip" 'BEGIN { printf "%.1f", 2 * t }')
row "two raw round trips between processes, 64 bytes, blocking" "$two_trips us" \
  "$(spread_of raw_trip_us)" "the floor of a listing's step" "" ""
for n in $SIZES; do
  m=$(median_of "list_$n")
  per=$(awk -v m="$m" -v n="$n" 'BEGIN { printf "%.1f", 1000 * m / (n + 2) }')
  row "ipcpoke list, $n services + 2" "$(ms "$m")" "$(spread_of "list_$n")" \
    "$per us/service, $(ratio "$per" "$two_trips")x two raw trips" "" ""
  if [ -n "$CTL" ]; then
    row "ipcpokectl list, $n services + 2, output piped" "$(ms "$(median_of "ctl_list_$n")")" \
      "$(spread_of "ctl_list_$n")" "" "" ""
    row "ipcpoke list, $n services + 2, output piped" "$(ms "$(median_of "list_piped_$n")")" \
      "$(spread_of "list_piped_$n")" "" "" ""
  fi
  if [ "$DBUS" = 1 ]; then
    row "busctl list, $n names + the bus's own, private bus" "$(ms "$(median_of "busctl_list_$n")")" \
      "$(spread_of "busctl_list_$n")" "" "" ""
    if [ "$n" = "$MIDDLE_N" ]; then
      faster_row "side by side: ipcpoke list against busctl list, $n" "list_$n" "busctl_list_$n" 2.5
    else
      faster_row "side by side: ipcpoke list against busctl list, $n" "list_$n" "busctl_list_$n"
    fi
  fi
done
if [ -n "$CTL" ]; then
  faster_row "ipcpokectl list against ipcpoke list, $LAST_N, both piped" "ctl_list_$LAST_N" \
    "list_piped_$LAST_N" 4
fi

# Per-service cost as the slope between neighbouring sizes: start-up drops out, and a step that
# grows with the registry shows as a steeper later slope.
# shellcheck disable=SC2086  # SIZES is a list of numbers
set -- $SIZES
if [ $# -ge 3 ]; then
  slope1=$(awk -v a="$(median_of "list_$1")" -v b="$(median_of "list_$2")" -v x="$1" -v y="$2" \
    'BEGIN { print 1000 * (b - a) / (y - x) }')
  slope2=$(awk -v a="$(median_of "list_$2")" -v b="$(median_of "list_$3")" -v x="$2" -v y="$3" \
    'BEGIN { print 1000 * (b - a) / (y - x) }')
  flat=$(ratio "$slope2" "$slope1")
  row "list: cost per added service, $1 -> $2" "$(awk -v s="$slope1" 'BEGIN { printf "%.1f us", s }')" "" "" "" ""
  row "list: cost per added service, $2 -> $3" "$(awk -v s="$slope2" 'BEGIN { printf "%.1f us", s }')" "" \
    "${flat}x the $1 -> $2 cost" "<= 1.25x (flat)" "$(judge "$flat" le 1.25)"
fi
for n in $SIZES; do
  switches=$(field "$WORK/usage" "list_$n" 3)
  row "list, $n: voluntary context switches" "$switches" "" \
    "$(awk -v s="$switches" -v n="$n" 'BEGIN { printf "%.2f per service", s / (n + 2) }')" "" ""
done

for n in $SIZES; do
  calls=$(field "$WORK/syscalls" "list_$n" 2)
  [ -n "$calls" ] || continue
  row "list, $n: system calls" "$calls" "" \
    "$(awk -v s="$calls" -v n="$n" 'BEGIN { printf "%.1f per service", s / (n + 2) }')" "" ""
done

rss=$(field "$WORK/usage" "list_$LAST_N" 2)
row "peak RSS of ipcpoke list, $LAST_N services" "$rss KiB" "" "" "<= 2048 KiB" "$(judge "$rss" le 2048)"
row "peak RSS of ipcpoke check echo" "$(field "$WORK/usage" check 2) KiB" "" "" "" ""
row "peak RSS of ipcpoke call echo 1 s16 hi" "$(field "$WORK/usage" call 2) KiB" "" "" "" ""
if [ "$DBUS" = 1 ]; then
  row "peak RSS of busctl list, $LAST_N names" "$(field "$WORK/usage" "busctl_list_$LAST_N" 2) KiB" "" "" "" ""
  row "peak RSS of dbus-send NameHasOwner" "$(field "$WORK/usage" dbus_check 2) KiB" "" "" "" ""
  row "peak RSS of busctl call" "$(field "$WORK/usage" dbus_call 2) KiB" "" "" "" ""
fi
mrss=$(awk -v n="$LAST_N" '$1 == n { print $2 }' "$WORK/manager_rss")
mhwm=$(awk -v n="$LAST_N" '$1 == n { print $3 }' "$WORK/manager_rss")
row "manager RSS, $LAST_N names registered" "$mrss KiB" "" "" "<= 16384 KiB" "$(judge "$mrss" le 16384)"
row "manager peak RSS over the run" "$mhwm KiB" "" "" "<= 16384 KiB" "$(judge "$mhwm" le 16384)"
if [ "$DBUS" = 1 ]; then
  row "dbus-daemon RSS, $LAST_N names held" "$(awk -v n="$LAST_N" '$1 == n { print $2 }' "$WORK/bus_rss") KiB" "" "" "" ""
fi

# The manager's lookup rate from separate processes (lookup-load), median of the rounds.
lookup_row() {
  rate_v=$(median_of "$1")
  failed=$(awk -v f="$(median_of "$1_failures")" 'BEGIN { printf "%.0f", f }')
  if [ $# -ge 3 ]; then
    row "$2" "$(rate "$rate_v")" "$(spread_of "$1")" "$failed refused" "$3" "$(judge "$rate_v" ge 50000)"
  else
    row "$2" "$(rate "$rate_v")" "$(spread_of "$1")" "$failed refused" "" ""
  fi
}
lookup_row lookups_16 "manager lookups, registered name, 16 client processes, no pipelining" ">= 50000 /s"
lookup_row lookups_1 "manager lookups, registered name, 1 client process"
lookup_row lookups_unknown_16 "manager lookups, unknown name, 16 client processes"

# Microbenchmark rows: median over repetitions; spread is the standard deviation over the median.
micro_spread() {
  awk -v m="$(micro "$1" "$2" median)" -v s="$(micro "$1" "$2" stddev)" \
    'BEGIN { printf "%.1f%%", (m > 0 ? 100 * s / m : 0) }'
}
ns() { awk -v v="$1" 'BEGIN { if (v < 10000) printf "%.0f ns", v; else printf "%.1f us", v / 1000 }'; }
gbs() { awk -v v="$1" 'BEGIN { printf "%.2f GB/s", v / 1e9 }'; }

for pinned in 0 1; do
  where=$([ "$pinned" = 1 ] && echo "both ends on one CPU" || echo "unpinned")
  plain=$(micro "BM_RawSocketpairPingPong/pinned:$pinned/watch:0/real_time" 3 median)
  watched=$(micro "BM_RawSocketpairPingPong/pinned:$pinned/watch:1/real_time" 3 median)
  txn=$(micro "BM_TransactionRoundTrip/pinned:$pinned/real_time" 3 median)
  step=$(micro "BM_ListStep/pinned:$pinned/real_time" 3 median)
  # Judged against the faster of the two baselines, whichever way of waiting that is.
  raw=$(awk -v a="$plain" -v b="$watched" 'BEGIN { print (a < b ? a : b) }')
  r=$(ratio "$txn" "$raw")
  row "raw socketpair ping-pong, 80 bytes, $where, sleeping in read" "$(ns "$plain")" \
    "$(micro_spread "BM_RawSocketpairPingPong/pinned:$pinned/watch:0/real_time" 3)" "" "" ""
  row "raw socketpair ping-pong, 80 bytes, $where, client's reply wait" "$(ns "$watched")" \
    "$(micro_spread "BM_RawSocketpairPingPong/pinned:$pinned/watch:1/real_time" 3)" "" "" ""
  row "transaction round trip, 64 bytes, $where" "$(ns "$txn")" \
    "$(micro_spread "BM_TransactionRoundTrip/pinned:$pinned/real_time" 3)" "${r}x the faster raw" \
    "<= 1.5x raw" "$(judge "$r" le 1.5)"
  for reading in 1 0; do
    how=$([ "$reading" = 1 ] && echo "one watcher reading" || echo "one watcher not reading")
    key="BM_WatchedRoundTrip/pinned:$pinned/reading:$reading/real_time"
    seen=$(micro "$key" 3 median)
    r=$(ratio "$seen" "$txn")
    if [ "$reading" = 1 ]; then
      row "transaction round trip, 64 bytes, $where, $how" "$(ns "$seen")" \
        "$(micro_spread "$key" 3)" "${r}x unwatched" "<= 1.5x unwatched" "$(judge "$r" le 1.5)"
    else
      row "transaction round trip, 64 bytes, $where, $how" "$(ns "$seen")" \
        "$(micro_spread "$key" 3)" "${r}x unwatched" "" ""
    fi
  done
  row "lookup + interface query + close, $where" "$(ns "$step")" \
    "$(micro_spread "BM_ListStep/pinned:$pinned/real_time" 3)" "$(ratio "$step" "$raw")x the faster raw" "" ""
  call="BM_InterfaceCall/pinned:$pinned/real_time"
  generated=$(interface_micro "$call" 11 median)
  hand=$(interface_micro "$call" 12 median)
  paired=$(interface_micro "$call" 13 median)
  row "hand-built add(2, 40) through sendTransaction, $where" "$(ns "$hand")" "" "" "" ""
  row "generated proxy add(2, 40), beside the hand-built call, $where" "$(ns "$generated")" \
    "$(awk -v m="$paired" -v s="$(interface_micro "$call" 13 stddev)" \
      'BEGIN { printf "%.1f%%", (m > 0 ? 100 * s / m : 0) }')" \
    "$(awk -v v="$paired" 'BEGIN { printf "%.3f", v }')x the hand-built" "<= 1.05x hand-built" \
    "$(judge "$paired" le 1.05)"
done
for registered in 1 0; do
  what=$([ "$registered" = 1 ] && echo "registered name" || echo "unknown name")
  for threads in 1 16; do
    name="BM_ManagerLookup/registered:$registered/real_time/threads:$threads"
    lps=$(micro "$name" 7 median)
    row "manager lookups in-process, $what, $threads thread(s)" "$(rate "$lps")" \
      "$(micro_spread "$name" 7)" "" "" ""
  done
done
for bench in BM_ParcelWriteInt32 BM_ParcelReadInt32 BM_ParcelWriteString16/16 BM_ParcelReadString16/16 \
  BM_ParcelReadString16Value/16; do
  allocs=$(awk -v a="$(micro "$bench" 11 median)" 'BEGIN { printf "%.3f", a }')
  if [ "$bench" = BM_ParcelReadString16Value/16 ]; then
    # A string read as a new value owns its units: one allocation each is its floor.
    row "${bench#BM_}" "$(gbs "$(micro "$bench" 6 median)")" "$(micro_spread "$bench" 6)" \
      "$allocs allocs/value" "" ""
  else
    row "${bench#BM_}" "$(gbs "$(micro "$bench" 6 median)")" "$(micro_spread "$bench" 6)" \
      "$allocs allocs/value" "no allocation per value" "$(judge "$allocs" le 0.01)"
  fi
done
for bench in BM_Utf8ToUtf16 BM_Utf16ToUtf8 BM_ToDisplayText; do
  for kind in 0 1; do
    label=$([ "$kind" = 0 ] && echo ascii || echo mixed)
    row "${bench#BM_}, $label" "$(gbs "$(micro "$bench/$kind" 6 median)")" \
      "$(micro_spread "$bench/$kind" 6)" "" "" ""
  done
done

cat "$WORK/ctl_rows" >>"$ROWS"
cat "$WORK/concurrency_rows" >>"$ROWS"

# --- output -----------------------------------------------------------------------------------

{
  echo "job,figure,spread,ratio,target,verdict"
  awk -F'\t' '{ for (i = 1; i <= NF; i++) { gsub(/"/, "\"\"", $i); printf "%s\"%s\"", (i > 1 ? "," : ""), $i } print "" }' "$ROWS"
} >"$BUILD/bench.csv"

echo
if ldd "$TOOL" >/dev/null 2>&1; then linkage="dynamically linked"; else linkage="statically linked"; fi
echo "ipcpoke benchmark, $(date -u +%Y-%m-%d), $(nproc) CPUs, timer $TIMER, shipped ipcpoke $linkage"
if nm -C "$BIN/ipcpoke-static" 2>/dev/null | grep -q 'ios_base::Init'; then
  echo "the tool links the iostreams start-up"
else
  echo "the tool links no iostreams start-up"
fi
[ "$QUICK" != 1 ] || echo "smoke run (BENCH_QUICK=1): small N and few runs; the figures are not comparable"
awk -F'\t' '
  BEGIN { head[1] = "job"; head[2] = "median"; head[3] = "spread"; head[4] = "ratio"; head[5] = "target"; head[6] = "" }
  { for (i = 1; i <= 6; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (i = 1; i <= 6; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
    for (i = 1; i <= 6; i++) printf "%-*s  ", w[i], head[i]
    print ""
    for (r = 1; r <= NR; r++) {
      for (i = 1; i <= 6; i++) printf "%-*s  ", w[i], cell[r, i]
      print ""
    }
  }' "$ROWS" | sed 's/ *$//'
echo
echo
grep -E '^BM_(ServiceStartUp|FirstLookupActivates).*_median' "$BUILD/activation.txt" || true
echo "table: $BUILD/bench.csv   microbenchmarks: $BUILD/micro.txt"

if command -v gnuplot >/dev/null 2>&1; then
  for n in $SIZES; do
    echo "$n $(median_of "list_$n") $(field "$WORK/times" "list_$n" 3) $(field "$WORK/times" "list_$n" 4)"
  done >"$BUILD/list-time.dat"
  gnuplot <<EOF
set terminal pngcairo size 800,500
set output "$BUILD/list-time.png"
set title "ipcpoke list: time against the number of services"
set xlabel "extra services registered (N)"
set ylabel "median time per run (ms)"
set logscale xy
set key top left
set grid
plot "$BUILD/list-time.dat" using 1:2:3:4 with yerrorlines title "ipcpoke list (median, quartiles)", \
     $floor_ms title "floor: exec, connect, one round trip" with lines dashtype 2
EOF
  echo "plot: $BUILD/list-time.png"
else
  note "gnuplot not found: no plot"
fi
