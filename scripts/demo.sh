#!/bin/sh
# A short tour of ipcpoke: starts a private manager and the demo services in a fresh temporary
# directory, runs a few commands against them, showing each command and its output, and stops
# everything it started, however it ends.
#
#   sh scripts/demo.sh BIN_DIR     (BIN_DIR holds ipcpoke, ipcpoke-manager and ipcpoke-demo)
set -u

if [ $# -ne 1 ]; then
  echo "usage: demo.sh BIN_DIR" >&2
  exit 2
fi
bin=$1
for program in ipcpoke ipcpoke-manager ipcpoke-demo; do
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

pause() {
  sleep 0.1 2>/dev/null || sleep 1
}

# Every program below finds the private manager through this variable.
IPCPOKE_MANAGER_SOCKET=$dir/manager.sock
export IPCPOKE_MANAGER_SOCKET

"$bin/ipcpoke-manager" --socket "$IPCPOKE_MANAGER_SOCKET" >"$dir/manager.log" 2>&1 &
manager_pid=$!
# ipcpoke answers -h with status 20 for as long as it cannot reach a manager.
tries=0
until "$bin/ipcpoke" -h >/dev/null 2>&1; do
  kill -0 "$manager_pid" 2>/dev/null || fail "the manager did not start"
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || fail "the manager did not answer in time"
  pause
done

"$bin/ipcpoke-demo" >"$dir/demo.log" 2>&1 &
demo_pid=$!
for name in echo adder whoami; do
  tries=0
  until [ "$("$bin/ipcpoke" check "$name" 2>/dev/null)" = "Service $name: found" ]; do
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo services did not start"
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || fail "the demo service $name was not registered in time"
    pause
  done
done

echo "A private manager and the demo services echo, adder and whoami are running."

# Shows one command as it would be typed, then its output, then its exit status if not 0.
poke() {
  echo
  printf '$ ipcpoke %s\n' "$*"
  "$bin/ipcpoke" "$@"
  status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

poke check echo
poke check nosuch
poke list
poke call echo 1 i32 7 s16 hi null
poke call echo 2 intent action=VIEW data=demo://x launchFlags=16
poke call adder 1 i32 2 i32 40
# whoami answers the caller's uid, gid and pid, as the manager vouches for them.
poke call whoami 1

echo
echo "Stopping the demo services and the manager."
exit 0
