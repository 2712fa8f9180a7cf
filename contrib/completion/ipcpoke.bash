# bash completion for ipcpoke: the commands, the names of the services registered with the running
# manager, the argument kinds of `call` and the keys of an intent.
#
# Service names come from `ipcpoke list` run with the same command and environment as the line
# being completed, so a private manager (IPCPOKE_MANAGER_SOCKET) is asked, not the system one.
# The script needs nothing beyond bash itself.

# Prints the registered service names, one per line. A listing line is "INDEX<TAB>NAME: [IFACE]";
# the interface is cut at the last ": [" so a name holding those characters survives.
_ipcpoke_service_names() {
  local tool=$1 line name
  # A manager that hangs must not hang the shell for the platform's full default wait.
  IPCPOKE_TIMEOUT_MS=${IPCPOKE_TIMEOUT_MS:-2000} "$tool" list 2>/dev/null |
    while IFS= read -r line; do
      [[ $line =~ ^[0-9]+$'\t'(.*)': ['.*']'$ ]] || continue
      name=${BASH_REMATCH[1]}
      printf '%s\n' "$name"
    done
}

# Offers each of the remaining arguments that starts with the word being completed.
_ipcpoke_offer() {
  local candidate
  for candidate in "$@"; do
    [[ $candidate == "$_ipcpoke_cur"* ]] && COMPREPLY+=("$candidate")
  done
}

_ipcpoke() {
  COMPREPLY=()
  # Readline splits words at "=" and ":"; glue back the pieces that touch on the line, so that
  # "action=VI" and "org:name" are seen as the single arguments ipcpoke will receive.
  local -a words=()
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
  local cword=$((${#words[@]} - 1))
  local _ipcpoke_cur=${words[cword]}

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
        if ((position == 1)); then
          local -a names=()
          mapfile -t names < <(_ipcpoke_service_names "$tool")
          _ipcpoke_offer "${names[@]}"
        fi
        ;;
      call)
        if ((position == 1)); then
          local -a names=()
          mapfile -t names < <(_ipcpoke_service_names "$tool")
          _ipcpoke_offer "${names[@]}"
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

  # Readline replaces only the text after the last word break it saw, so drop what lies before.
  if ((${#COMPREPLY[@]})); then
    raw=${COMP_WORDS[COMP_CWORD]}
    local typed=$raw
    local breaks=${COMP_WORDBREAKS:-$' \t\n"\'><=;|&(:'}
    [[ -n $raw && -z ${raw//[$breaks]/} ]] && typed=
    local before=${_ipcpoke_cur%"$typed"}
    if [[ -n $before ]]; then
      COMPREPLY=("${COMPREPLY[@]#"$before"}")
    fi
    for i in "${!COMPREPLY[@]}"; do
      [[ ${COMPREPLY[i]} == *[[:space:]\'\"\\\$\`\;\&\|\(\)\<\>\?\*\[]* ]] &&
        COMPREPLY[i]=$(printf '%q' "${COMPREPLY[i]}")
    done
  fi
  return 0
}

complete -F _ipcpoke ipcpoke
