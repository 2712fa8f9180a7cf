# The zsh completion, run by zsh's own completion system: zsh_complete.zsh types each line of the
# table into an interactive zsh with compinit, presses Tab, and reports what the completion
# functions offered. Service names come from the real managers of completion_fixture.sh, the
# methods and arguments of `ipcpokectl call` from its service that publishes its definition.
source "$(dirname "$0")/packaging_lib.sh"
source "$(dirname "$0")/completion_fixture.sh"

DRIVER=$(cd "$(dirname "$0")" && pwd)/zsh_complete.zsh
COMPLETION_DIR=$(cd "$SOURCE_DIR/contrib/completion" && pwd)
# File names are offered from the directory the shell is in.
mkdir -p "$SCRATCH/cwd/sockets" "$SCRATCH/home"
: >"$SCRATCH/cwd/calls.pcapng"
cd "$SCRATCH/cwd" || exit 1
export HOME=$SCRATCH/home PATH=$BIN_DIR:$PATH

# Each case: the line before the cursor, then the expected candidates separated by "|" (nothing
# for no candidate), a message shown in <angle brackets>. TOOL and CTL are the programs named by
# their full paths, as a user may type them; the bare names are found on PATH. The lines run in
# order in one shell, as in a user's session.
cases=()
expected=()
while IFS=$'\t' read -r line want; do
  [[ -z $line || $line == '#'* ]] && continue
  line=${line//TOOL/$TOOL}
  line=${line//CTL/$BIN_DIR/ipcpokectl}
  line=${line//OTHER/${OTHER// /\\ }}
  line=${line//SCRATCH/$SCRATCH}
  cases+=("$line")
  expected+=("$want")
done <<'CASES'
TOOL 	call|check|list
TOOL c	call|check
TOOL li	list
TOOL -	-?|-h
TOOL -h ch	<no more arguments>
TOOL -- l	list
TOOL check 	adder|calc|described|echo|echo-0|echo-1|org:odd|two words|whoami
TOOL check ec	echo|echo-0|echo-1
TOOL check org:	org:odd
TOOL check tw	two words
TOOL check echo 	
TOOL list 	
TOOL call a	adder
TOOL call echo 	<transaction code>
TOOL call echo 1 	i32|intent|null|s16
TOOL call echo 1 i	i32|intent
TOOL call echo 1 i32 	<value>
TOOL call echo 1 i32 -7 	i32|intent|null|s16
TOOL call echo 1 s16 i32 n	null
TOOL call echo 1 null 	i32|intent|null|s16
TOOL call echo 1 intent 	action=|categories=|component=|data=|launchFlags=|type=
TOOL call echo 1 intent la	launchFlags=
TOOL call echo 1 intent action=	<value>
TOOL call echo 1 intent action=VIEW d	data=
TOOL call echo 1 intent i32 c	categories=|component=
TOOL bogus 	
# ipcpokectl after ipcpoke in the same shell, and ipcpoke again after it (the last rows): once
# loaded, the file had put ipcpoke's completer in place of the one that picks the program.
CTL 	call|capture|introspect|list|monitor|names|policy|reload|status|wait
CTL -	--help|--socket|--version
# Options after the command, as that command takes them: none were offered there.
CTL list -	--activatable|--help|--json|--socket|--version
CTL list --j	--json
CTL status -	--help|--socket|--version
CTL -- -	
CTL -- wait e	echo|echo-0|echo-1
CTL policy e	echo|echo-0|echo-1
CTL wait 	adder|calc|described|echo|echo-0|echo-1|org:odd|two words|whoami
CTL wait echo e	echo|echo-0|echo-1
CTL wait org:	org:odd
CTL wait --timeout 	<seconds>
CTL wait --timeout 5 ec	echo|echo-0|echo-1
CTL wait --gone -	--|--gone|--help|--socket|--timeout|--version
# --socket after the command, and --socket=PATH, name the manager asked: neither was read.
CTL --socket OTHER wait 	echo-far|elsewhere
CTL wait --socket OTHER e	echo-far|elsewhere
CTL --socket=OTHER wait echo	echo-far
CTL -- wait --socket OTHER 	adder|calc|described|echo|echo-0|echo-1|org:odd|two words|whoami
CTL status 	
CTL monitor -	--calls|--help|--json|--snaplen|--socket|--version
CTL monitor --calls e	echo|echo-0|echo-1
CTL capture -	--|--help|--snaplen|--socket|--version|-w
CTL capture --snaplen 	<bytes>
CTL capture -w 	calls.pcapng|sockets
CTL --socket 	calls.pcapng|sockets
CTL --socket=s	sockets
CTL --socket SCRATCH/nobody.sock wait 	
CTL introspect d	described
CTL introspect described 	
CTL introspect -	--help|--json|--socket|--version
CTL call e	echo|echo-0|echo-1
CTL call described 	add|calls|fail|greet|join|reset|scale|truncated
CTL --json call described g	greet
CTL call described add 	<a: int32>
CTL call described 1 -7 	<b: int32>
CTL call described add 1 2 	
CTL call described add 4	<a: int32>
CTL call "described" 'add' 	<a: int32>
CTL call described scale 1 	<factor: int32>
# A structure is shown with its fields.
CTL call described scale 	<p: Point {x: int32, y: int32}>
CTL call described greet 	null
# After "--" nothing is an option, and the arguments are counted without it.
CTL call described greet -- -x 	false|true
CTL call described greet x t	true
CTL call described 0x10 	
CTL call described nosuch 	
CTL call echo 	
CTL call described -	--|--help|--json|--socket|--version
# The programs by their bare names, from PATH.
ipcpoke ch	check
ipcpokectl wait tw	two words
ipcpokectl call described j	join
TOOL check who	whoami
CASES

# The completion keeps its own list of ipcpokectl's commands; it must be the list --help shows.
cases+=("$BIN_DIR/ipcpokectl ")
expected+=("$("$BIN_DIR/ipcpokectl" --help |
  sed -n '/^Commands:$/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' | sort -u | paste -sd '|')")

# Completes each line given, in one shell, and prints the answers one a line.
complete_lines() {  # complete_lines LINE...
  printf '%s\n' "$@" | timeout 120 zsh -f "$DRIVER" "$COMPLETION_DIR"
}

mapfile -t actual < <(complete_lines "${cases[@]}")
expect_equal "one answer for each line" "${#cases[@]}" "${#actual[@]}"
for i in "${!cases[@]}"; do
  expect_equal "completing [${cases[i]}]" "${expected[i]}" "${actual[i]-}"
done

# Without a manager there is nothing to offer, and nothing is printed over the command line.
actual=$(IPCPOKE_MANAGER_SOCKET=$SCRATCH/nobody.sock complete_lines "$TOOL check " \
  "$BIN_DIR/ipcpokectl wait " "$BIN_DIR/ipcpokectl call described " | paste -sd '|')
expect_equal "completing names with no manager" "||" "$actual"

finish
