# Shared by the packaging tests, which source it: a scratch directory, a private manager with its
# services on a socket of the test's own, skipping, and failure reports.
#
# Every test runs as `bash TEST BUILD_DIR SOURCE_DIR BIN_DIR`. Nothing from the developer's shell
# reaches the programs: every IPCPOKE_* variable is dropped and the test sets its own. Each process
# a test starts is ended, and the scratch directory removed, when the test exits.

set -u
export LC_ALL=C
BUILD_DIR=$1
SOURCE_DIR=$2
BIN_DIR=$3

for variable in $(compgen -v IPCPOKE_); do unset "$variable"; done
SCRATCH=$(mktemp -d -t ipcpoke-packaging.XXXXXX)
export IPCPOKE_MANAGER_SOCKET=$SCRATCH/manager.sock
STARTED=()
FAILURES=0

cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

# Ends the test as skipped (ctest counts status 77 as a skip).
skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}

# Compares an actual text with the expected one and reports both when they differ.
expect_equal() {  # expect_equal WHAT EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /'
  fi
}

# Ends the test with its verdict.
finish() {
  if ((FAILURES)); then
    echo "$FAILURES check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# Starts a program in the background with its output in the scratch directory.
start() {  # start NAME PROGRAM ARGS...
  local name=$1
  shift
  "$@" >"$SCRATCH/$name.log" 2>&1 &
  STARTED+=($!)
}

# Waits until `ipcpoke check NAME` answers "found" (the readiness of a manager and a service) or,
# with a third argument "not found", until the name is gone. Gives up after a generous bound, for
# a system that never comes up.
await_service() {  # await_service TOOL NAME [found|not found]
  local tries
  for ((tries = 0; tries < 400; tries++)); do
    [[ $("$1" check "$2" 2>/dev/null) == "Service $2: ${3:-found}" ]] && return 0
    sleep 0.05
  done
  echo "FAIL: $2 never became ${3:-found}; logs:"
  tail -n +1 "$SCRATCH"/*.log
  exit 1
}

# Stops the program started last and waits for its end.
stop_last() {
  local pid=${STARTED[-1]}
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset 'STARTED[-1]'
}

# Waits until the manager answers on the private socket.
await_manager() {  # await_manager TOOL
  local tries
  for ((tries = 0; tries < 400; tries++)); do
    "$1" list >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "FAIL: the manager never answered; logs:"
  tail -n +1 "$SCRATCH"/*.log
  exit 1
}
