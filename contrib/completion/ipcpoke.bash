# bash completion for ipcpoke and ipcpokectl: the commands, the names of the services registered
# with the running manager, the argument kinds of `call`, the keys of an intent, ipcpokectl's
# options, and for `ipcpokectl call` the methods of a service and its arguments, from the
# definition the service publishes.
#
# Service names come from `ipcpokectl names` (the one beside the program being completed, else the
# one on PATH) run with the same environment as the line being completed, so a private manager
# (IPCPOKE_MANAGER_SOCKET) is asked, not the system one; an ipcpokectl line's own --socket wins. That is a single request to the manager,
# and the names are filtered by awk, not by a loop in bash, so completing among tens of thousands
# of services stays quick.

# Adds to COMPREPLY the registered service names that start with the word being completed,
# asking the manager at SOCKET when the line names one.
_ipcpoke_offer_services() {  # _ipcpoke_offer_services TOOL [SOCKET]
  local tool=$1 ctl=ipcpokectl
  [[ $tool == */* && -x ${tool%/*}/ipcpokectl ]] && ctl=${tool%/*}/ipcpokectl
  local -a names=() socket=()
  [[ -n ${2-} ]] && socket=(--socket "$2")
  local found
  # A manager that hangs must not hang the shell for the platform's full default wait. The prefix
  # reaches awk through the environment, so nothing in it is read as an escape. The names are
  # taken in one piece: mapfile reads a pipe a byte at a time, which costs a third of a second for
  # twenty thousand names.
  found=$(IPCPOKE_TIMEOUT_MS=${IPCPOKE_TIMEOUT_MS:-2000} "$ctl" "${socket[@]}" names 2>/dev/null |
    _IPCPOKE_PREFIX=$_ipcpoke_cur awk 'BEGIN { p = ENVIRON["_IPCPOKE_PREFIX"]; n = length(p) }
      substr($0, 1, n) == p')
  [[ -n $found ]] || return 0
  mapfile -t names <<<"$found"
  COMPREPLY+=("${names[@]}")
}

# Prints WORD as the program will receive it: without the quotes around it or the backslashes in
# it, and with a leading "~/" made the home directory.
_ipcpoke_unquote() {  # _ipcpoke_unquote WORD
  local word=$1 plain= j
  if [[ $word == \'*\' || $word == \"*\" ]] && ((${#word} > 1)); then
    printf '%s' "${word:1:${#word}-2}"
    return
  fi
  [[ $word == \~/* ]] && word=$HOME/${word#\~/}
  for ((j = 0; j < ${#word}; j++)); do
    [[ ${word:j:1} == \\ ]] && ((j++))
    plain+=${word:j:1}
  done
  printf '%s' "$plain"
}

# Offers each of the remaining arguments that starts with the word being completed.
_ipcpoke_offer() {
  local candidate
  for candidate in "$@"; do
    [[ $candidate == "$_ipcpoke_cur"* ]] && COMPREPLY+=("$candidate")
  done
}

# Sets `words` (the arguments up to the cursor, as the program will receive them) and
# `_ipcpoke_cur`, in the caller's scope. Readline splits words at "=" and ":"; the pieces that
# touch on the line are glued back, so that "action=VI" and "org:name" are single words.
_ipcpoke_words() {
  words=()
  local i raw gap line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}} rest
  rest=$line
  for ((i = 0; i <= COMP_CWORD; i++)); do
    raw=${COMP_WORDS[i]}
    gap=1
    if [[ -n $COMP_LINE ]]; then
      local trimmed=${rest#"${rest%%[![:space:]]*}"}
      [[ ${#trimmed} -lt ${#rest} ]] || gap=0
      rest=${trimmed#"$raw"}
    fi
    if ((i > 0 && gap == 0)); then
      words[${#words[@]} - 1]+=$raw
    else
      words+=("$raw")
    fi
  done
  _ipcpoke_cur=${words[${#words[@]} - 1]}
}

# Readline replaces only the text after the last word break it saw, so drop what lies before,
# and quote the candidates that hold characters the shell would read.
_ipcpoke_finish() {
  ((${#COMPREPLY[@]})) || return 0
  local raw=${COMP_WORDS[COMP_CWORD]} i
  local typed=$raw
  local breaks=${COMP_WORDBREAKS:-$' \t\n"\'><=;|&(:'}
  [[ -n $raw && -z ${raw//[$breaks]/} ]] && typed=
  local before=${_ipcpoke_cur%"$typed"}
  if [[ -n $before ]]; then
    COMPREPLY=("${COMPREPLY[@]#"$before"}")
  fi
  # One look at all of them first: a loop over tens of thousands of names is slow in bash.
  local all special='[[:space:]'\''"\$`;&|()<>?*[]' old_ifs=${IFS-$' \t\n'}
  IFS=$'\001'
  all="${COMPREPLY[*]}"
  IFS=$old_ifs
  [[ $all =~ $special ]] || return 0
  for i in "${!COMPREPLY[@]}"; do
    [[ ${COMPREPLY[i]} =~ $special ]] && COMPREPLY[i]=$(printf '%q' "${COMPREPLY[i]}")
  done
  return 0
}

_ipcpoke() {
  COMPREPLY=()
  local -a words=()
  local i _ipcpoke_cur
  _ipcpoke_words
  local cword=$((${#words[@]} - 1))

  # The command word: the first word after the options, or the word after "--".
  local command_at=0 tool=${words[0]}
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --) command_at=$((i + 1)); break ;;
      -*) ;;
      *) command_at=$i; break ;;
    esac
  done

  if ((command_at == 0 || command_at == cword)); then
    if ((command_at == 0)) && [[ $_ipcpoke_cur == -* ]]; then
      _ipcpoke_offer -h '-?' --
    else
      _ipcpoke_offer list check call
    fi
  else
    local command=${words[command_at]} position=$((cword - command_at))
    case $command in
      check)
        ((position == 1)) && _ipcpoke_offer_services "$tool"
        ;;
      call)
        if ((position == 1)); then
          _ipcpoke_offer_services "$tool"
        elif ((position >= 3)); then
          # Walk the arguments after CODE: i32 and s16 take a value, everything after "intent"
          # is an intent item.
          local expect=kind
          for ((i = command_at + 3; i < cword; i++)); do
            case $expect:${words[i]} in
              kind:i32 | kind:s16) expect=value ;;
              kind:intent) expect=item ;;
              value:*) expect=kind ;;
            esac
          done
          case $expect in
            kind) _ipcpoke_offer i32 s16 null intent ;;
            item)
              if [[ $_ipcpoke_cur != *=* ]]; then
                _ipcpoke_offer action= data= type= component= launchFlags= categories=
                compopt -o nospace 2>/dev/null
              fi
              ;;
          esac
        fi
        ;;
    esac
  fi

  _ipcpoke_finish
}

complete -F _ipcpoke ipcpoke

# The word as the program will receive it: quotes and backslashes taken away, nothing expanded.
_ipcpoke_dequote() {
  local word=$1 i c quote=
  _ipcpoke_word=
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ -n $quote ]]; then
      if [[ $c == "$quote" ]]; then quote=; else _ipcpoke_word+=$c; fi
    elif [[ $c == \\ ]]; then
      ((i++))
      _ipcpoke_word+=${word:i:1}
    elif [[ $c == [\'\"] ]]; then
      quote=$c
    else
      _ipcpoke_word+=$c
    fi
  done
}

# For `ipcpokectl call SERVICE METHOD ARG...`, from the definition the service publishes (read
# from `ipcpokectl introspect`, one method a line): the method names when POSITION is 0, otherwise
# what argument POSITION of METHOD may be. A bool offers true and false, a binder null, a
# nullable string null; any other type, when nothing is typed yet, is shown as a hint
# "<name: type>" (a structure with its fields) that is listed but not inserted. Answers 1 when it
# set a hint, which must reach readline as it is. SOCKET, when given, names the manager.
_ipcpokectl_offer_method() {  # TOOL SERVICE METHOD POSITION [SOCKET]
  local tool=$1 ctl=ipcpokectl definition found
  local -a at=()
  [[ $tool == */* && -x $tool ]] && ctl=$tool
  [[ -n ${5-} ]] && at=(--socket "$5")
  _ipcpoke_dequote "$2"
  definition=$(IPCPOKE_TIMEOUT_MS=${IPCPOKE_TIMEOUT_MS:-2000} "$ctl" "${at[@]}" introspect -- \
    "$_ipcpoke_word" 2>/dev/null) || return 0
  if (($4 == 0)); then
    found=$(_IPCPOKE_PREFIX=$_ipcpoke_cur awk 'BEGIN { p = ENVIRON["_IPCPOKE_PREFIX"]; n = length(p) }
      /^[A-Za-z][A-Za-z0-9]*\(/ { m = substr($0, 1, index($0, "(") - 1)
        if (substr(m, 1, n) == p) print m }' <<<"$definition")
    [[ -n $found ]] && mapfile -t COMPREPLY <<<"$found"
    return 0
  fi
  _ipcpoke_dequote "$3"
  local method=$_ipcpoke_word
  [[ $method =~ ^0[xX][0-9a-fA-F]{1,8}$ ]] && method=$((method))
  local argument
  argument=$(_IPCPOKE_METHOD=$method _IPCPOKE_ARG=$4 awk '
    BEGIN { m = ENVIRON["_IPCPOKE_METHOD"]; n = ENVIRON["_IPCPOKE_ARG"] + 0 }
    /^struct / { s = $2; fields[s] = ""; next }
    /^  [A-Za-z]/ && s != "" { f = substr($0, 3); sub(/;$/, "", f)
      fields[s] = fields[s] (fields[s] == "" ? "" : ", ") f; next }
    /^}/ { s = ""; next }
    /^[A-Za-z][A-Za-z0-9]*\(/ {
      name = substr($0, 1, index($0, "(") - 1)
      code = $0; sub(/.*= /, "", code); sub(/;$/, "", code)
      if (name != m && code != m) next
      args = substr($0, index($0, "(") + 1); args = substr(args, 1, index(args, ")") - 1)
      if (split(args, list, ", ") >= n) {
        base = list[n]; sub(/.*: /, "", base); sub(/[?[].*/, "", base)
        print list[n] (base in fields ? " {" fields[base] "}" : "")
      }
      exit
    }' <<<"$definition")
  [[ -n $argument ]] || return 0
  case ${argument#*: } in
    bool) _ipcpoke_offer true false ;;
    binder) _ipcpoke_offer null ;;
    *)
      [[ ${argument#*: } == 'string?' ]] && _ipcpoke_offer null
      [[ -z $_ipcpoke_cur ]] || return 0
      # Two candidates with nothing in common: readline lists them and inserts neither.
      COMPREPLY+=("<$argument>")
      ((${#COMPREPLY[@]} > 1)) || COMPREPLY+=(" ")
      return 1
      ;;
  esac
  return 0
}

_ipcpokectl() {
  COMPREPLY=()
  local -a words=() operands=()
  local i _ipcpoke_cur _ipcpoke_word
  _ipcpoke_words
  local cword=$((${#words[@]} - 1))
  local tool=${words[0]} command= prev=${words[cword - 1]} ended=0 socket=
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --) ((ended)) && operands+=(--); ended=1 ;;
      --socket) ((ended)) || { ((i + 1 < cword)) && socket=${words[i + 1]}; ((i++)); } ;;
      --socket=*) ((ended)) || socket=${words[i]#--socket=} ;;
      --timeout | -w | --snaplen) ((ended)) || ((i++)) ;;
      # A negative number is an argument of call, as ipcpokectl reads it.
      -[0-9.]* | -Infinity) [[ $command == call ]] && operands+=("${words[i]}") ;;
      -*) ((ended)) || continue ;&
      *) if [[ -z $command ]]; then command=${words[i]}; else operands+=("${words[i]}"); fi ;;
    esac
  done
  if [[ $prev == --socket || $prev == -w ]] && ((!ended)); then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$_ipcpoke_cur")
    return 0
  fi
  [[ $prev == --timeout || $prev == --snaplen ]] && ((!ended)) && return 0
  if [[ $_ipcpoke_cur == -* ]] && ((!ended)); then
    local -a options=(--socket --help --version)
    case $command in
      list) options+=(--json --activatable) ;;
      monitor) options+=(--json --calls --snaplen) ;;
      introspect) options+=(--json) ;;
      call) options+=(--json --) ;;
      wait) options+=(--gone --timeout --) ;;
      capture) options+=(-w --snaplen --) ;;
    esac
    _ipcpoke_offer "${options[@]}"
  elif [[ -z $command ]]; then
    _ipcpoke_offer status names list wait reload policy monitor capture introspect call
  elif [[ $command == wait || $command == policy || $command == monitor || $command == capture ]]; then
    # Every name after the command is a service name (for monitor, with --calls), of the manager
    # the line names.
    _ipcpoke_offer_services "$tool" "$(_ipcpoke_unquote "$socket")"
  elif [[ $command == introspect || $command == call ]] && ((${#operands[@]} == 0)); then
    _ipcpoke_offer_services "$tool" "$(_ipcpoke_unquote "$socket")"
  elif [[ $command == call ]]; then
    _ipcpokectl_offer_method "$tool" "${operands[0]}" "${operands[1]-}" $((${#operands[@]} - 1)) \
      "$(_ipcpoke_unquote "$socket")" || return 0
  fi
  _ipcpoke_finish
}

complete -F _ipcpokectl ipcpokectl
