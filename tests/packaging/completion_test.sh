# The bash completion, driven the way readline drives it: for each line of the table the helper
# sets COMP_LINE, COMP_POINT, COMP_WORDS (split as readline splits, at blanks and at "=" and ":")
# and COMP_CWORD, calls the completion function, and compares COMPREPLY. Service names come from
# a real manager with the demo services and fixture services whose names hold a colon and a
# blank, all on a private socket; the methods and arguments of `ipcpokectl call` come from a test
# service that publishes its definition.
source "$(dirname "$0")/packaging_lib.sh"
source "$(dirname "$0")/completion_fixture.sh"

source "$SOURCE_DIR/contrib/completion/ipcpoke.bash"

# Completes LINE (the text before the cursor) and answers the candidates, one per line, sorted.
complete_line() {  # complete_line LINE
  local line=$1 piece
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  # Readline's split: runs of blanks separate words, and each run of break characters is a word;
  # a backslash keeps the character after it in the word.
  while [[ $line =~ ^[[:space:]]*([=:]+|([^[:space:]=:\\]|\\.)+)(.*)$ ]]; do
    piece=${BASH_REMATCH[1]}
    line=${BASH_REMATCH[3]}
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
  line=${line//OTHER/${OTHER// /\\ }}
  actual=$(complete_line "$line" | paste -sd '|')
  expect_equal "completing [$line]" "$expected" "$actual"
done <<'CASES'
TOOL 	call|check|list
TOOL c	call|check
TOOL li	list
TOOL -	--|-\?|-h
TOOL -h ch	check
TOOL -- l	list
TOOL check 	adder|calc|described|echo|echo-0|echo-1|org:odd|two\ words|whoami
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
CTL 	call|capture|introspect|list|monitor|names|policy|reload|status|wait
CTL -	--help|--socket|--version
CTL list -	--activatable|--help|--json|--socket|--version
CTL policy e	echo|echo-0|echo-1
CTL wait 	adder|calc|described|echo|echo-0|echo-1|org:odd|two\ words|whoami
CTL wait echo e	echo|echo-0|echo-1
CTL wait org:	odd
CTL wait --timeout 	
CTL --socket OTHER wait 	echo-far|elsewhere
CTL wait --socket OTHER e	echo-far|elsewhere
CTL --socket=OTHER wait echo	echo-far
CTL -- wait --socket OTHER 	adder|calc|described|echo|echo-0|echo-1|org:odd|two\ words|whoami
CTL status 	
CTL monitor -	--calls|--help|--json|--snaplen|--socket|--version
CTL monitor --calls e	echo|echo-0|echo-1
CTL capture -	--|--help|--snaplen|--socket|--version|-w
CTL capture --snaplen 	
CTL introspect d	described
CTL introspect described 	
CTL introspect -	--help|--json|--socket|--version
CTL call e	echo|echo-0|echo-1
CTL call described 	add|calls|fail|greet|join|reset|scale|truncated
CTL --json call described g	greet
CTL call described add 	 |<a: int32>
CTL call described 1 -7 	 |<b: int32>
CTL call described add 1 2 	
CTL call described add 4	
CTL call described scale 	 |<p: Point {x: int32, y: int32}>
CTL call described greet 	<name: string?>|null
CTL call described greet -- -x 	false|true
CTL call described greet x t	true
CTL call described 0x10 	
CTL call described nosuch 	
CTL call echo 	
CTL call described -	--|--help|--json|--socket|--version
CASES

# The completion keeps its own list of ipcpokectl's commands; it must be the list --help shows,
# which ipcpokectl's command table prints.
helped=$("$BIN_DIR/ipcpokectl" --help | sed -n '/^Commands:$/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' |
  sort -u | paste -sd '|')
expect_equal "bash completion offers the commands --help shows" "$helped" \
  "$(complete_line "$BIN_DIR/ipcpokectl " | paste -sd '|')"

# Without a manager there are no names to offer, and nothing is printed over the command line.
export IPCPOKE_MANAGER_SOCKET=$SCRATCH/nobody.sock
actual=$(complete_line "$TOOL check " 2>&1 | paste -sd '|')
expect_equal "completing a name with no manager" "" "$actual"

finish
