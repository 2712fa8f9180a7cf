# The bash completion, driven the way readline drives it: for each line of the table the helper
# sets COMP_LINE, COMP_POINT, COMP_WORDS (split as readline splits, at blanks and at "=" and ":")
# and COMP_CWORD, calls the completion function, and compares COMPREPLY. Service names come from
# a real manager with the demo services and fixture services whose names hold a colon and a
# blank, all on a private socket; the methods and arguments of `ipcpokectl call` come from a test
# service that publishes its definition.
source "$(dirname "$0")/packaging_lib.sh"

TOOL=$BIN_DIR/ipcpoke
start manager "$BIN_DIR/ipcpoke-manager"
await_manager "$TOOL"
start demo "$BIN_DIR/ipcpoke-demo" --extra 2
start fixture "$BIN_DIR/ipcpoke-fixture" --service "org:odd=demo.IOdd" --service "two words=demo.ITwo"
start described "$BIN_DIR/ipcpoke-described" calc
await_service "$TOOL" echo-1
await_service "$TOOL" "two words"
await_service "$TOOL" calc

source "$SOURCE_DIR/contrib/completion/ipcpoke.bash"

# Completes LINE (the text before the cursor) and answers the candidates, one per line, sorted.
complete_line() {  # complete_line LINE
  local line=$1 piece
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  # Readline's split: runs of blanks separate words, and each run of break characters is a word.
  while [[ $line =~ ^[[:space:]]*([=:]+|[^[:space:]=:]+)(.*)$ ]]; do
    piece=${BASH_REMATCH[1]}
    line=${BASH_REMATCH[2]}
    COMP_WORDS+=("$piece")
  done
  [[ $COMP_LINE =~ [[:space:]]$ ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local function=_ipcpoke
  [[ ${COMP_WORDS[0]} == *ipcpokectl ]] && function=_ipcpokectl
  "$function" "${COMP_WORDS[0]##*/}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# Each case: the line before the cursor, then the expected candidates separated by "|" (nothing
# for no candidate). The tool is named by its full path, as a user may type it.
while IFS=$'\t' read -r line expected; do
  [[ -z $line || $line == '#'* ]] && continue
  line=${line//TOOL/$TOOL}
  line=${line//CTL/$BIN_DIR/ipcpokectl}
  actual=$(complete_line "$line" | paste -sd '|')
  expect_equal "completing [$line]" "$expected" "$actual"
done <<'CASES'
TOOL 	call|check|list
TOOL c	call|check
TOOL li	list
TOOL -	--|-\?|-h
TOOL -h ch	check
TOOL -- l	list
TOOL check 	adder|calc|echo|echo-0|echo-1|org:odd|two\ words|whoami
TOOL check ec	echo|echo-0|echo-1
TOOL check org:	odd
TOOL check tw	two\ words
TOOL check echo 	
TOOL list 	
TOOL call a	adder
TOOL call echo 	
TOOL call echo 1 	i32|intent|null|s16
TOOL call echo 1 i	i32|intent
TOOL call echo 1 i32 	
TOOL call echo 1 i32 -7 	i32|intent|null|s16
TOOL call echo 1 s16 i32 n	null
TOOL call echo 1 null 	i32|intent|null|s16
TOOL call echo 1 intent 	action=|categories=|component=|data=|launchFlags=|type=
TOOL call echo 1 intent la	launchFlags=
TOOL call echo 1 intent action=	
TOOL call echo 1 intent action=VI	
TOOL call echo 1 intent action=VIEW d	data=
TOOL call echo 1 intent i32 c	categories=|component=
TOOL bogus 	
TOOL check who	whoami
CTL 	call|introspect|list|monitor|names|status|wait
CTL -	--help|--socket|--version
CTL list -	--help|--json|--socket|--version
CTL wait 	adder|calc|echo|echo-0|echo-1|org:odd|two\ words|whoami
CTL wait echo e	echo|echo-0|echo-1
CTL wait org:	odd
CTL wait --timeout 	
CTL status 	
CTL introspect c	calc
CTL introspect calc 	
CTL introspect -	--help|--json|--socket|--version
CTL call e	echo|echo-0|echo-1
CTL call calc 	add|calls|fail|greet|join|reset|scale|truncated
CTL --json call calc g	greet
CTL call calc add 	 |<a: int32>
CTL call calc 1 -7 	 |<b: int32>
CTL call calc add 1 2 	
CTL call calc add 4	
CTL call calc scale 	 |<p: Point {x: int32, y: int32}>
CTL call calc greet 	<name: string?>|null
CTL call calc greet -- -x 	false|true
CTL call calc greet x t	true
CTL call calc 0x10 	
CTL call calc nosuch 	
CTL call echo 	
CTL call calc -	--|--help|--json|--socket|--version
CASES

# Without a manager there are no names to offer, and nothing is printed over the command line.
export IPCPOKE_MANAGER_SOCKET=$SCRATCH/nobody.sock
actual=$(complete_line "$TOOL check " 2>&1 | paste -sd '|')
expect_equal "completing a name with no manager" "" "$actual"

finish
