# Runs zsh's completion system on command lines, the way a user's Tab does, and prints what it
# offers: for each line read from standard input, one line of output with the candidates the
# completion functions added (after zsh matched them against the word being completed) and the
# messages they showed in <angle brackets>, sorted and joined by "|".
#
#   zsh -f zsh_complete.zsh COMPLETION_DIR < LINES
#
# An interactive zsh runs on a pseudo-terminal (zsh/zpty) with compinit and COMPLETION_DIR first
# in $fpath. Each line is typed into it followed by a Tab, which is bound to a widget that runs the
# completion with nothing listed or inserted, writes what was recorded, clears the line and prints
# a mark this script waits for. All lines go to the one shell, in order, as a user's session does,
# so a completion function that changes itself once loaded is caught.
zmodload zsh/zpty || exit 1
emulate zsh
setopt no_unset

completion_dir=${1:a}
work=$(mktemp -d -t ipcpoke-zsh.XXXXXX)
trap 'zpty -d shell 2>/dev/null; rm -rf $work' EXIT

cat >$work/setup.zsh <<'SETUP'
PS1='' PS2='' RPS1=''
unsetopt beep
fpath=($RECORDER_COMPLETION_DIR $fpath)
autoload -Uz compinit
compinit -u -D

typeset -ga recorded
# Whether compadd's options ask for the matches (-O, -A, -D) instead of adding them.
_recorder_asks() {
  local word letter i
  while (( $# )); do
    word=$1
    shift
    [[ $word == -- || $word != -?* ]] && return 1
    for (( i = 2; i <= $#word; i++ )); do
      letter=$word[i]
      case $letter in
        [OAD]) return 0 ;;
        [FPSpsiIWdJVXxrRME])
          # The option's argument is the rest of this word, or the next word.
          (( i == $#word )) && shift
          break
          ;;
        o)
          if (( i < $#word )); then
            break
          elif [[ ${1-} == (match|nosort|numeric|reverse)(,(match|nosort|numeric|reverse))# ]]; then
            shift
          fi
          ;;
      esac
    done
  done
  return 1
}
compadd() {
  if ! _recorder_asks "$@"; then
    local -a recorder_matches
    builtin compadd -O recorder_matches "$@"
    recorded+=("${recorder_matches[@]}")
  fi
  builtin compadd "$@"
}
autoload +X _message
functions[_recorder_original_message]=$functions[_message]
_message() {
  recorded+=("<${argv[-1]}>")
  _recorder_original_message "$@"
}
_recorder_quiet() {
  compstate[list]=''
  compstate[insert]=''
}
_recorder_complete() {
  recorded=()
  comppostfuncs=(_recorder_quiet)
  # What a completion prints lands on the user's command line: it is reported as a candidate.
  local printed=$RECORDER_RESULTS.printed
  zle complete-word >$printed 2>&1
  [[ -s $printed ]] && recorded+=("printed: ${$(<$printed)//$'\n'/ }")
  print -r -- ${(j:|:)${(o)recorded}} >>$RECORDER_RESULTS
  BUFFER=''
  print -n '<<completed>>'
}
zle -N _recorder_complete
bindkey '^I' _recorder_complete
print '<<ready>>'
SETUP

export RECORDER_COMPLETION_DIR=$completion_dir RECORDER_RESULTS=$work/results
zpty shell zsh -f -i
zpty -w shell "source ${(q)work}/setup.zsh"
local out
zpty -r shell out '*<<ready>>*'
local line
while IFS= read -r line; do
  zpty -w -n shell "$line"$'\t'
  zpty -r shell out '*<<completed>>*'
done
cat $work/results
