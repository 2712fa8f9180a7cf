#!/bin/sh
# The whole-process benchmark: builds in release mode, starts a private manager and the demo
# services with N extra echo services (N = 100, 1000, 10000), times each job many times next to
# the floor programs built from bench/, runs the microbenchmarks, and prints one table of medians,
# spreads, ratios and their targets. The table is also written as build-bench/bench.csv, and list
# time against N as build-bench/list-time.png when gnuplot is present.
#
# BENCH_QUICK=1 makes a small smoke run (small N, few repetitions) for CI. BENCH_TIMER=own times
# with bench/floor/job_timer.c even where hyperfine is installed. The script fails only when a job
# fails or a part cannot start; a figure that misses its target is reported, never fatal.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
BIN=$BUILD/bin
QUICK=${BENCH_QUICK:-0}
JOBS=$(nproc 2>/dev/null || echo 2)

if [ "$QUICK" = 1 ]; then
  SIZES="10 50 250"
  RUNS_SHORT=5
  ROUNDS=1
  WARMUP=1
  MICRO_ARGS="--benchmark_min_time=0.01 --benchmark_repetitions=2"
else
  SIZES="100 1000 10000"
  RUNS_SHORT=300
  ROUNDS=5
  WARMUP=5
  MICRO_ARGS="--benchmark_min_time=0.2 --benchmark_repetitions=5"
fi

note() { printf 'bench: %s\n' "$*" >&2; }
die() {
  note "$*"
  exit 1
}

# --- dependencies and build -------------------------------------------------------------------

# The timer and the plot are optional; as root they are installed, otherwise their fallbacks run.
if [ "$(id -u)" = 0 ]; then
  sh "$ROOT/scripts/ensure-deps.sh" hyperfine gnuplot-nox || note "optional tools not installed"
else
  sh "$ROOT/scripts/ensure-deps.sh"
fi

note "building in $BUILD (Release)"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DIPCPOKE_BUILD_BENCH=ON \
  -DIPCPOKE_BUILD_TESTS=OFF >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log" >&2; die "configure failed"; }
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 ||
  { tail -40 "$BUILD/build.log" >&2; die "build failed"; }

TIMER=own
if [ "${BENCH_TIMER:-}" != own ] && command -v hyperfine >/dev/null 2>&1; then TIMER=hyperfine; fi
note "timing with $TIMER"

# --- private processes ------------------------------------------------------------------------

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ipcpoke-bench.XXXXXX")
PIDS=""
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export IPCPOKE_MANAGER_SOCKET="$WORK/manager.sock"
# Bounds every request, so a hung peer fails its job instead of hanging the run.
export IPCPOKE_TIMEOUT_MS=20000
TOOL=$BIN/ipcpoke
FLOOR_SOCKET=$WORK/floor.sock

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

service_found() { "$TOOL" check "$1" 2>/dev/null | grep -q ': found$'; }
service_gone() { "$TOOL" check "$1" 2>/dev/null | grep -q ': not found$'; }

"$BIN/floor-echo-server" "$FLOOR_SOCKET" >"$WORK/floor.log" 2>&1 &
PIDS="$PIDS $!"
wait_until 10 "$BIN/floor-client" "$FLOOR_SOCKET" || die "the floor echo server did not start"

"$BIN/ipcpoke-manager" --socket "$IPCPOKE_MANAGER_SOCKET" >"$WORK/manager.log" 2>&1 &
MANAGER_PID=$!
PIDS="$PIDS $MANAGER_PID"
wait_until 10 service_gone echo || { cat "$WORK/manager.log" >&2; die "the manager did not start"; }

DEMO_PID=""
start_demo() {
  "$BIN/ipcpoke-demo" --extra "$1" >"$WORK/demo.log" 2>&1 &
  DEMO_PID=$!
  PIDS="$PIDS $DEMO_PID"
  last=$(($1 - 1))
  wait_until 300 service_found "echo-$last" || { cat "$WORK/demo.log" >&2; die "the demo did not register $1 services"; }
  service_found adder || die "the demo did not register adder"
}
stop_demo() {
  kill "$DEMO_PID" 2>/dev/null || true
  wait "$DEMO_PID" 2>/dev/null || true
  wait_until 30 service_gone echo || die "the demo's names outlived it"
}

# --- timing -----------------------------------------------------------------------------------

# Each quoted for hyperfine, which splits its command the way a shell would.
quote_args() {
  for arg in "$@"; do
    printf "'%s' " "$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")"
  done
}

kv() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# sample_job KEY RUNS COMMAND...: appends RUNS timings of the command (milliseconds, one a line)
# to $WORK/samples/KEY.
sample_job() {
  key=$1
  runs=$2
  shift 2
  note "timing $key: $runs runs"
  if [ "$TIMER" = hyperfine ]; then
    hyperfine -N --style none --warmup "$WARMUP" --runs "$runs" --export-json "$WORK/$key.json" \
      "$(quote_args "$@")" >"$WORK/$key.log" 2>&1 ||
      { cat "$WORK/$key.log" >&2; die "job failed: $*"; }
    awk '/"times": \[/ { on = 1; next } on && /\]/ { on = 0 } on { gsub(/[ ,]/, ""); print $0 * 1000 }' \
      "$WORK/$key.json" >>"$WORK/samples/$key"
  else
    "$BIN/job-timer" -n "$runs" -w "$WARMUP" -o "$WORK/samples/$key" -- "$@" >/dev/null ||
      die "job failed: $*"
  fi
}

# summarize KEY: appends "KEY median q1 q3" (milliseconds) to $WORK/times, the quartiles taken by
# linear interpolation as job-timer takes them.
summarize() {
  sort -g "$WORK/samples/$1" | awk -v key="$1" '
    function q(p,   pos, lo, f) {
      pos = p * (NR - 1); lo = int(pos)
      if (lo + 1 >= NR) return v[NR]
      f = pos - lo
      return v[lo + 1] + f * (v[lo + 2] - v[lo + 1])
    }
    { v[NR] = $1 }
    END { printf "%s %.4f %.4f %.4f\n", key, q(0.5), q(0.25), q(0.75) }' >>"$WORK/times"
}

time_job() {
  sample_job "$@"
  summarize "$1"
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
: >"$WORK/syscalls"
FIRST_N=""
LAST_N=""
for n in $SIZES; do
  note "demo with $n extra services"
  start_demo "$n"
  if [ -z "$FIRST_N" ]; then
    FIRST_N=$n
    # The short jobs take turns in rounds, so that a change in the machine's load while they run
    # falls on the floor and on ipcpoke alike and the ratios compare like with like.
    per_round=$((RUNS_SHORT / ROUNDS))
    round=0
    while [ "$round" -lt "$ROUNDS" ]; do
      sample_job floor "$per_round" "$BIN/floor-client" "$FLOOR_SOCKET"
      sample_job true "$per_round" /bin/true
      sample_job floor_cxx_dynamic "$per_round" "$BIN/floor-client-cxx" "$FLOOR_SOCKET"
      sample_job floor_cxx_static "$per_round" "$BIN/floor-client-cxx-static" "$FLOOR_SOCKET"
      sample_job check "$per_round" "$TOOL" check echo
      sample_job call "$per_round" "$TOOL" call echo 1 i32 7 s16 hi
      sample_job check_static "$per_round" "$BIN/ipcpoke-static" check echo
      sample_job check_dynamic "$per_round" "$BIN/ipcpoke-dynamic" check echo
      sample_job call_static "$per_round" "$BIN/ipcpoke-static" call echo 1 i32 7 s16 hi
      round=$((round + 1))
    done
    for key in floor true floor_cxx_dynamic floor_cxx_static check call check_static \
      check_dynamic call_static; do
      summarize "$key"
    done
    usage_job check "$TOOL" check echo
    usage_job call "$TOOL" call echo 1 i32 7 s16 hi
  fi
  # Fewer runs for longer listings keep the whole run to minutes; each still has many samples.
  runs=$((RUNS_SHORT * 100 / (n + 100)))
  [ "$runs" -ge 10 ] || runs=10
  [ "$QUICK" != 1 ] || runs=$RUNS_SHORT
  time_job "list_$n" "$runs" "$TOOL" list
  usage_job "list_$n" "$TOOL" list
  if command -v strace >/dev/null 2>&1; then
    strace -c -o "$WORK/strace_$n.txt" "$TOOL" list >/dev/null 2>&1 || die "ipcpoke list failed under strace"
    echo "list_$n $(awk '$NF == "total" { print $4 }' "$WORK/strace_$n.txt")" >>"$WORK/syscalls"
  fi
  echo "$n $(awk '/^VmRSS:/ { r = $2 } /^VmHWM:/ { h = $2 } END { print r, h }' "/proc/$MANAGER_PID/status")" \
    >>"$WORK/manager_rss"
  LAST_N=$n
  stop_demo
done

note "microbenchmarks"
# shellcheck disable=SC2086  # MICRO_ARGS is a list of options
"$BIN/ipcpoke_bench" $MICRO_ARGS --benchmark_report_aggregates_only=true \
  --benchmark_out="$BUILD/micro.csv" --benchmark_out_format=csv >"$BUILD/micro.txt" 2>&1 ||
  { cat "$BUILD/micro.txt" >&2; die "the microbenchmarks failed"; }
grep -q 'ERROR OCCURRED' "$BUILD/micro.txt" && { grep 'ERROR OCCURRED' "$BUILD/micro.txt" >&2; die "a microbenchmark failed"; }

# micro NAME COLUMN AGGREGATE: a column of one aggregate row (real_time=3, bytes/s=6, items/s=7,
# allocs_per_value=11).
micro() {
  awk -F, -v name="\"$1_$3\"" -v col="$2" '$1 == name { print $col; exit }' "$BUILD/micro.csv"
}

# --- the table --------------------------------------------------------------------------------

ROWS=$WORK/rows
: >"$ROWS"
# row JOB FIGURE SPREAD RATIO TARGET VERDICT
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$ROWS"; }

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
timed_row call "ipcpoke call echo 1 i32 7 s16 hi" 1.3
timed_row check_static "ipcpoke check echo, linked statically"
timed_row check_dynamic "ipcpoke check echo, linked dynamically"
timed_row call_static "ipcpoke call echo 1 i32 7 s16 hi, linked statically"

for n in $SIZES; do
  m=$(median_of "list_$n")
  per=$(awk -v m="$m" -v n="$n" 'BEGIN { printf "%.1f us/service", 1000 * m / (n + 2) }')
  row "ipcpoke list, $n services + 2" "$(ms "$m")" "$(spread_of "list_$n")" "$per" "" ""
done

# Per-service cost as the slope between neighbouring sizes: start-up drops out, and a step that
# grows with the registry shows as a steeper later slope.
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
mrss=$(awk -v n="$LAST_N" '$1 == n { print $2 }' "$WORK/manager_rss")
mhwm=$(awk -v n="$LAST_N" '$1 == n { print $3 }' "$WORK/manager_rss")
row "manager RSS, $LAST_N names registered" "$mrss KiB" "" "" "<= 16384 KiB" "$(judge "$mrss" le 16384)"
row "manager peak RSS over the run" "$mhwm KiB" "" "" "<= 16384 KiB" "$(judge "$mhwm" le 16384)"

# Microbenchmark rows: median over repetitions; spread is the standard deviation over the median.
micro_spread() {
  awk -v m="$(micro "$1" "$2" median)" -v s="$(micro "$1" "$2" stddev)" \
    'BEGIN { printf "%.1f%%", (m > 0 ? 100 * s / m : 0) }'
}
ns() { awk -v v="$1" 'BEGIN { if (v < 10000) printf "%.0f ns", v; else printf "%.1f us", v / 1000 }'; }
rate() { awk -v v="$1" 'BEGIN { printf "%.0f /s", v }'; }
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
  row "lookup + interface query + close, $where" "$(ns "$step")" \
    "$(micro_spread "BM_ListStep/pinned:$pinned/real_time" 3)" "$(ratio "$step" "$raw")x the faster raw" "" ""
done
for registered in 1 0; do
  what=$([ "$registered" = 1 ] && echo "registered name" || echo "unknown name")
  for threads in 1 16; do
    name="BM_ManagerLookup/registered:$registered/real_time/threads:$threads"
    lps=$(micro "$name" 7 median)
    if [ "$registered$threads" = 116 ]; then
      row "manager lookups, $what, $threads clients" "$(rate "$lps")" "$(micro_spread "$name" 7)" "" \
        ">= 50000 /s" "$(judge "$lps" ge 50000)"
    else
      row "manager lookups, $what, $threads client(s)" "$(rate "$lps")" "$(micro_spread "$name" 7)" "" "" ""
    fi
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
