#!/bin/sh
# Two revisions side by side: bench-compare.sh BASE [HEAD] builds each (HEAD defaults to the
# checkout's HEAD commit) from `git archive` into a directory of its own, Release and without the
# tests, starts a private manager and demo of each with N extra echo services, and times the same
# jobs against both in interleaved rounds, so that a change of the machine's load falls on both
# revisions alike. It prints one table: per job the median and spread of each revision, the ratio
# HEAD/BASE (the geometric mean of the rounds' ratios), its noise bound and a verdict.
#
# The jobs: `ipcpoke check echo`, `ipcpoke call echo 1 s16 hi`, `ipcpoke list`, `ipcpokectl
# list` with its output piped, and the manager's lookups a second from 16 client processes
# (each revision's own lookup-load). The programs are timed run by run with job-timer, one
# revision's run right after the other's, the one that goes first alternating from pair to
# pair; each round starts both revisions' manager and demo afresh, warms them with a few runs,
# and holds such pairs of every job, then one lookup load of each revision.
#
# The noise bound of a job comes from the rounds themselves: each round's head/base compares
# runs taken side by side, which a change of load moves alike, and the bound is the half-width
# of the 95% confidence interval of the rounds' ratios (their geometric mean, Student's t on the
# logarithms), never less than MIN_NOISE. A ratio within it is "no worse", one beyond it on the
# slow side "WORSE", and one beyond it on the fast side "better". BASE and HEAD the same commit
# make an A/A run: two private managers of the same binaries, whose ratios show what the bound
# must hold.
#
# The checkout, its build/ and build-bench/ are never touched: sources and builds live in a
# temporary directory removed at the end, or, with BENCH_COMPARE_BUILDS=DIR, in DIR/COMMIT, where
# a finished build is used again. BENCH_QUICK=1 makes a smoke run of a few seconds once built (a
# few services, four short rounds after one of warm-up; its figures say nothing).
# BENCH_COMPARE_N and BENCH_COMPARE_ROUNDS set the services and the rounds,
# BENCH_COMPARE_BLOCK the rounds of one start (1), BENCH_JOBS bounds the build's jobs, and BENCH_COMPARE_SAMPLES=DIR keeps every round's samples there
# (JOB.SIDE.ROUND: milliseconds, or lookups a second). Fails only when a revision cannot be
# built or a job fails; a WORSE verdict is reported, never fatal.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=bench-compare
. "$ROOT/scripts/bench-common.sh"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: bench-compare.sh BASE [HEAD]" >&2
  exit 2
fi
BASE_REV=$1
HEAD_REV=${2:-HEAD}
resolve() {
  git -C "$ROOT" rev-parse --verify --quiet "$1^{commit}" || die "no such revision: $1"
}
BASE_COMMIT=$(resolve "$BASE_REV")
HEAD_COMMIT=$(resolve "$HEAD_REV")

QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then
  SERVICES=${BENCH_COMPARE_N:-20}
  ROUNDS=${BENCH_COMPARE_ROUNDS:-4}
  RUNS_SHORT=6
  RUNS_LIST=2
  LOAD_SECONDS=0.2
else
  SERVICES=${BENCH_COMPARE_N:-1000}
  ROUNDS=${BENCH_COMPARE_ROUNDS:-20}
  RUNS_SHORT=50
  # A listing of a thousand names takes some 80 ms: eight a round keep the run to minutes.
  RUNS_LIST=8
  LOAD_SECONDS=2
fi
[ "$ROUNDS" -ge 3 ] || die "the noise bound needs at least 3 rounds"
# The rounds of one start of both sides; the start order alternates from block to block.
BLOCK_ROUNDS=${BENCH_COMPARE_BLOCK:-1}
# The least noise bound: a closer one would claim more than a few hundred runs on a shared
# machine can show.
MIN_NOISE=0.01

sh "$ROOT/scripts/ensure-deps.sh" git libbenchmark-dev || exit 1

open_work ipcpoke-bench-compare

# --- builds -----------------------------------------------------------------------------------

# The programs timed, the load client, and the timer.
TARGETS="ipcpoke ipcpoke-manager ipcpoke-demo ipcpokectl lookup-load job-timer"
# build_commit COMMIT: builds COMMIT once, and prints its bin directory.
build_commit() {
  if [ -n "${BENCH_COMPARE_BUILDS:-}" ]; then
    place=$BENCH_COMPARE_BUILDS/$1
  else
    place=$WORK/builds/$1
  fi
  if [ ! -f "$place/built" ]; then
    note "building $(git -C "$ROOT" log -1 --format='%h %s' "$1" | cut -c1-70) in $place"
    rm -rf "$place"
    mkdir -p "$place/src"
    git -C "$ROOT" archive "$1" | tar -x -C "$place/src" || die "could not unpack $1"
    # shellcheck disable=SC2086  # TARGETS is a list of names
    build_release "$place/src" "$place/build" $TARGETS >&2
    : >"$place/built"
  fi
  echo "$place/build/bin"
}
BASE_BIN=$(build_commit "$BASE_COMMIT")
HEAD_BIN=$(build_commit "$HEAD_COMMIT")
# One timer for both sides, the head's job-timer: hyperfine times one command a batch, where
# the sides take turns run by run.
JOB_TIMER=$HEAD_BIN/job-timer

# --- private processes ------------------------------------------------------------------------

# Bounds every request, so a hung peer fails its job instead of hanging the run.
export IPCPOKE_TIMEOUT_MS=20000
mkdir -p "$WORK/base" "$WORK/head"
# use_side SIDE: BIN, TOOL and the manager's socket of base or head, in the current block.
BLOCK=0
use_side() {
  case $1 in
    base) BIN=$BASE_BIN ;;
    head) BIN=$HEAD_BIN ;;
  esac
  TOOL=$BIN/ipcpoke
  export IPCPOKE_MANAGER_SOCKET="$WORK/$1/manager.$BLOCK.sock"
}
# start_sides FIRST SECOND: a manager and a demo of each side, FIRST's started first. A start
# of the same binaries ran some 3 to 5 per cent faster or slower than another for as long as it
# ran (blocks of five rounds of one start each, in an A/A run), so by default every round starts
# both sides afresh, the other one first each time: the rounds' scatter then holds that too.
start_sides() {
  for side in "$@"; do
    use_side "$side"
    note "block $BLOCK: manager and demo of $side with $SERVICES extra services"
    start_manager "$WORK/$side/manager.$BLOCK.log"
    eval "MANAGER_OF_$side=\$MANAGER_PID"
    start_demo "$SERVICES" "$WORK/$side/demo.$BLOCK.log"
    eval "DEMO_OF_$side=\$DEMO_PID"
  done
}
# stop_sides: both sides' demos and managers stopped and reaped.
stop_sides() {
  # shellcheck disable=SC2154  # set by start_sides
  for pid in "$DEMO_OF_base" "$DEMO_OF_head" "$MANAGER_OF_base" "$MANAGER_OF_head"; do
    stop_pid "$pid"
  done
}

# --- the rounds -------------------------------------------------------------------------------

JOBS_TIMED="check call list ctl_list lookups"
mkdir -p "$WORK/samples"
# time_run JOB SIDE ROUND: one run of JOB against SIDE, its milliseconds appended to
# $WORK/samples/JOB.SIDE.ROUND.
time_run() {
  use_side "$2"
  key=$1.$2.$3
  pipe_flag=""
  case $1 in
    check) set -- "$TOOL" check echo ;;
    call) set -- "$TOOL" call echo 1 s16 hi ;;
    list) set -- "$TOOL" list ;;
    # ipcpokectl's listing is timed with its output piped, as make bench times it.
    ctl_list)
      pipe_flag=-p
      set -- "$BIN/ipcpokectl" list
      ;;
    *) die "no job $1" ;;
  esac
  # shellcheck disable=SC2086  # pipe_flag is empty or one word
  "$JOB_TIMER" -n 1 -w 0 -o "$WORK/samples/$key" $pipe_flag -- "$@" >/dev/null ||
    die "job failed: $*"
}
# time_pairs JOB ROUND RUNS: RUNS runs of JOB against each side, each side's run right after the
# other's, so that a change of load within the round moves both alike; the side that goes first
# alternates from pair to pair.
time_pairs() {
  note "round $2: $1, $3 runs against each side"
  pair=0
  while [ "$pair" -lt "$3" ]; do
    if [ $(((pair + $2) % 2)) -eq 0 ]; then
      time_run "$1" base "$2"
      time_run "$1" head "$2"
    else
      time_run "$1" head "$2"
      time_run "$1" base "$2"
    fi
    pair=$((pair + 1))
  done
}
# load_run SIDE ROUND: one lookup-load of SIDE's own client against its manager.
load_run() {
  use_side "$1"
  note "round $2: lookups against $1, 16 clients, $LOAD_SECONDS s"
  line=$("$BIN/lookup-load" "$IPCPOKE_MANAGER_SOCKET" echo 16 "$LOAD_SECONDS") ||
    die "lookup-load failed against $1"
  kv found_rate "$line" >"$WORK/samples/lookups.$1.$2"
  kv refused "$line" >"$WORK/samples/refused.$1.$2"
}

LOAD_BEFORE=$(cut -d ' ' -f 1-3 /proc/loadavg)
round=1
while [ "$round" -le "$ROUNDS" ]; do
  if [ $(((round - 1) % BLOCK_ROUNDS)) -eq 0 ]; then
    if [ "$round" -gt 1 ]; then stop_sides; fi
    BLOCK=$(((round - 1) / BLOCK_ROUNDS))
    if [ $((BLOCK % 2)) -eq 0 ]; then start_sides base head; else start_sides head base; fi
    # A short round 0 of warm-up, not counted: in a first round the side started last ran
    # up to a third slower.
    for job in check call list ctl_list; do time_pairs "$job" 0 2; done
  fi
  time_pairs check "$round" "$RUNS_SHORT"
  time_pairs call "$round" "$RUNS_SHORT"
  time_pairs list "$round" "$RUNS_LIST"
  time_pairs ctl_list "$round" "$RUNS_SHORT"
  if [ $((round % 2)) -eq 0 ]; then
    load_run base "$round"
    load_run head "$round"
  else
    load_run head "$round"
    load_run base "$round"
  fi
  round=$((round + 1))
done
LOAD_AFTER=$(cut -d ' ' -f 1-3 /proc/loadavg)
if [ -n "${BENCH_COMPARE_SAMPLES:-}" ]; then
  mkdir -p "$BENCH_COMPARE_SAMPLES"
  cp "$WORK"/samples/* "$BENCH_COMPARE_SAMPLES/"
fi

# --- the table --------------------------------------------------------------------------------

# round_files JOB SIDE: the sample files of JOB against SIDE, one a round.
round_files() {
  r=1
  while [ "$r" -le "$ROUNDS" ]; do
    printf '%s\n' "$WORK/samples/$1.$2.$r"
    r=$((r + 1))
  done
}
# round_pairs JOB: "BASE HEAD" a round, the two sides' medians of that round.
round_pairs() {
  r=1
  while [ "$r" -le "$ROUNDS" ]; do
    echo "$(quartiles "$WORK/samples/$1.base.$r" | cut -d ' ' -f 1)" \
      "$(quartiles "$WORK/samples/$1.head.$r" | cut -d ' ' -f 1)"
    r=$((r + 1))
  done
}
# ratio_of JOB: "RATIO NOISE": the geometric mean of the rounds' own ratios and its bound. Each
# round's head/base compares runs taken side by side, so the load that moves both cancels; what
# is left scatters from round to round. The ratio of the two medians over all rounds would keep
# a drift of the load over the run (the lookup rate of one A/A run moved between 55,000 and
# 72,000 a second), which pairing round by round takes out. The bound is the half-width of the
# 95% confidence interval of the geometric mean (Student's t on the logarithms), never below
# MIN_NOISE.
ratio_of() {
  round_pairs "$1" | awk -v least="$MIN_NOISE" '
    $1 > 0 && $2 > 0 { x = log($2 / $1); n++; sum += x; squares += x * x }
    END {
      noise = least
      mean = (n > 0) ? sum / n : 0
      if (n >= 2) {
        variance = (squares - n * mean * mean) / (n - 1)
        if (variance < 0) variance = 0
        df = n - 1
        t = 1.96 + 2.4 / df + 3 / (df * df)
        half = exp(t * sqrt(variance / n)) - 1
        if (half > noise) noise = half
      }
      printf "%s %s\n", (n > 0 ? exp(mean) : 0), noise
    }'
}
# stats JOB SIDE: "median spread" of JOB against SIDE over all its rounds.
stats() {
  # shellcheck disable=SC2046  # one file name a word; the names hold no blanks
  set -- $(quartiles $(round_files "$1" "$2"))
  awk -v m="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%s %.1f%%\n", m, (m > 0 ? 100 * (b - a) / m : 0) }'
}

ROWS=$WORK/rows
: >"$ROWS"
figure() {
  case $1 in
    lookups) awk -v v="$2" 'BEGIN { printf "%.0f /s", v }' ;;
    *) awk -v v="$2" 'BEGIN { printf (v < 10 ? "%.3f ms" : "%.1f ms"), v }' ;;
  esac
}
for job in $JOBS_TIMED; do
  # shellcheck disable=SC2046  # six plain words
  set -- $(stats "$job" base) $(stats "$job" head) $(ratio_of "$job")
  awk -v job="$job" -v bs="$2" -v hs="$4" -v ratio="$5" -v noise="$6" \
    -v bf="$(figure "$job" "$1")" -v hf="$(figure "$job" "$3")" 'BEGIN {
      # For a time the higher figure is the slower; for a rate, the lower.
      slower = (ratio <= 0) ? 0 : (job == "lookups") ? 1 / ratio : ratio
      if (ratio <= 0) verdict = "no figure"
      else if (slower > 1 + noise) verdict = "WORSE"
      else if (slower < 1 / (1 + noise)) verdict = "better"
      else verdict = "no worse"
      printf "%s\t%s\t%s\t%s\t%s\t%.3f\t+-%.1f%%\t%s\n", job, bf, bs, hf, hs, ratio, 100 * noise, verdict
    }' >>"$ROWS"
done

label() {
  case $1 in
    check) echo "ipcpoke check echo" ;;
    call) echo "ipcpoke call echo 1 s16 hi" ;;
    list) echo "ipcpoke list, $SERVICES services + 2" ;;
    ctl_list) echo "ipcpokectl list, $SERVICES services + 2, piped" ;;
    lookups) echo "manager lookups a second, 16 clients" ;;
  esac
}
refused_of() {
  # shellcheck disable=SC2046  # one file name a word
  quartiles $(round_files refused "$1") | awk '{ printf "%.0f", $1 }'
}

echo
echo "ipcpoke revisions compared, $(date -u +%Y-%m-%d), $(nproc) CPUs, job-timer, the sides run by run"
echo "base: $(git -C "$ROOT" log -1 --format='%h %s' "$BASE_COMMIT" | cut -c1-90)"
echo "head: $(git -C "$ROOT" log -1 --format='%h %s' "$HEAD_COMMIT" | cut -c1-90)"
echo "$ROUNDS rounds of $RUNS_SHORT runs (list $RUNS_LIST, lookups one of $LOAD_SECONDS s) against each side,"
echo "$SERVICES extra services; load average $LOAD_BEFORE before, $LOAD_AFTER after"
[ "$QUICK" != 1 ] || echo "smoke run (BENCH_QUICK=1): few services and runs; the figures say nothing"
while IFS='	' read -r job bf bs hf hs ratio noise verdict; do
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(label "$job")" "$bf" "$bs" "$hf" "$hs" "$ratio" \
    "$noise" "$verdict"
done <"$ROWS" | awk -F'\t' '
  BEGIN {
    n = split("job\tbase median\tspread\thead median\tspread\thead/base\tnoise\tverdict", head, "\t")
    for (i = 1; i <= n; i++) w[i] = length(head[i])
  }
  { for (i = 1; i <= n; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (i = 1; i <= n; i++) printf "%-*s  ", w[i], head[i]
    print ""
    for (r = 1; r <= NR; r++) {
      for (i = 1; i <= n; i++) printf "%-*s  ", w[i], cell[r, i]
      print ""
    }
  }' | sed 's/ *$//'
echo "lookups refused (median a round): base $(refused_of base), head $(refused_of head)"
echo "spread: interquartile range over the median; head/base: the geometric mean of the rounds' ratios;"
echo "noise: its 95% bound from the rounds' scatter (docs/performance.md)"
