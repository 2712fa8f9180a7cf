#!/bin/sh
# A short tour of ipcpoke: starts a private manager and the demo services in a fresh temporary
# directory, runs a few commands against them, showing each command and its output, and stops
# everything it started, however it ends.
#
#   sh scripts/demo.sh BIN_DIR     (BIN_DIR holds ipcpoke, ipcpokectl, ipcpoke-manager and
#                                   ipcpoke-demo)
set -u

if [ $# -ne 1 ]; then
  echo "usage: demo.sh BIN_DIR" >&2
  exit 2
fi
bin=$1
for program in ipcpoke ipcpokectl ipcpoke-manager ipcpoke-demo; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo.sh: $bin/$program not found; build first with make" >&2
    exit 1
  fi
done

dir=$(mktemp -d -t ipcpoke-demo.XXXXXX) || exit 1
manager_pid=
demo_pid=

stop_all() {
  for pid in $demo_pid $manager_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
}
trap stop_all EXIT
# A signal ends the script through exit, so the EXIT trap cleans up after it too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "demo.sh: $1" >&2
  for log in "$dir"/*.log; do
    [ -s "$log" ] && sed "s|^|  $(basename "$log"): |" "$log" >&2
  done
  exit 1
}

# Every program below finds the private manager through this variable.
IPCPOKE_MANAGER_SOCKET=$dir/manager.sock
export IPCPOKE_MANAGER_SOCKET

"$bin/ipcpoke-manager" --socket "$IPCPOKE_MANAGER_SOCKET" >"$dir/manager.log" 2>&1 &
manager_pid=$!
"$bin/ipcpoke-demo" >"$dir/demo.log" 2>&1 &
demo_pid=$!
# Returns as soon as the manager answers and holds the four names: the manager tells it, and the
# demo registers as soon as the manager is up, so nothing here polls.
"$bin/ipcpokectl" wait echo adder calc whoami --timeout 20 >"$dir/wait.log" 2>&1 ||
  fail "the demo services were not registered in time"

echo "A private manager and the demo services echo, adder, calc and whoami are running."

# Shows one command as it would be typed, then its output, then its exit status if not 0.
poke() {
  echo
  printf '$ ipcpoke %s\n' "$*"
  "$bin/ipcpoke" "$@"
  status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

# The same for ipcpokectl.
ctl() {
  echo
  printf '$ ipcpokectl %s\n' "$*"
  "$bin/ipcpokectl" "$@"
  status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

poke check echo
poke check nosuch
poke list
poke call echo 1 i32 7 s16 hi null
poke call echo 2 intent action=VIEW data=demo://x launchFlags=16
poke call adder 1 i32 2 i32 40
# calc's add is generated from its definition: the same request, checked before its code runs.
poke call calc 1 i32 2 i32 40
# calc publishes that definition, so ipcpokectl calls the method by name and names the result.
ctl call calc add 2 40
# whoami answers the caller's uid, gid and pid, as the manager vouches for them.
poke call whoami 1

echo
echo "Stopping the demo services and the manager."
exit 0
