# The man pages as built: each renders with `man -l` without a formatter warning and shows its
# sections and the terms a reader looks for.
source "$(dirname "$0")/packaging_lib.sh"

command -v man >/dev/null || skip "man is not installed (apt-get install man-db)"
[[ -f $BUILD_DIR/man/ipcpoke.1.gz ]] || skip "the man pages were not built (apt-get install scdoc)"

# Each case: a page, then what its rendering must hold, separated by "|": section headings and
# exit statuses as whole lines, and terms anywhere in the text.
while IFS=$'\t' read -r page wanted; do
  [[ -z $page || $page == '#'* ]] && continue
  rendered=$SCRATCH/$page.txt
  warnings=$(MANWIDTH=100 man --warnings -l "$BUILD_DIR/man/$page.gz" 2>&1 >"$rendered")
  expect_equal "formatter warnings for $page" "" "$warnings"
  IFS='|' read -ra terms <<<"$wanted"
  for term in "${terms[@]}"; do
    if [[ $term =~ ^[A-Z][A-Z\ ]+$ ]]; then
      grep -qx "$term" "$rendered" || fail "$page has no section $term"
    elif [[ $term =~ ^[0-9]+$ ]]; then
      grep -qxE " *$term" "$rendered" || fail "$page has no exit status $term"
    else
      grep -qF -- "$term" "$rendered" || fail "$page does not mention '$term'"
    fi
  done
done <<'CASES'
ipcpoke.1	NAME|SYNOPSIS|DESCRIPTION|OPTIONS|COMMANDS|ARGUMENTS|REPLY|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO
ipcpoke.1	ipcpoke [-h|-?]|ipcpoke list|ipcpoke check SERVICE|ipcpoke call SERVICE CODE [ARGUMENT...]
ipcpoke.1	i32 INT|s16 STR|null|intent [KEY=VALUE...]|action=TEXT|data=TEXT|type=TEXT|component=TEXT|launchFlags=INT|categories=NAME
ipcpoke.1	0|10|20|IPCPOKE_MANAGER_SOCKET|IPCPOKE_TIMEOUT_MS|/run/ipcpoke/manager.sock
ipcpoke.1	ipcpoke call echo 1 s16 hi|Result: Parcel(|ipcpoke-manager(8)
ipcpoke-manager.8	NAME|SYNOPSIS|DESCRIPTION|OPTIONS|SOCKET ACTIVATION|READINESS|LOGGING|LIMITS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO
ipcpoke-manager.8	--socket PATH|--verbose|--help|--version|LISTEN_FDS|LISTEN_PID|NOTIFY_SOCKET|READY=1|IPCPOKE_MANAGER_SOCKET|/run/ipcpoke/manager.sock|ipcpoke-manager.socket
ipcpoke-demo.1	NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO
ipcpoke-demo.1	--extra N|demo.IEcho|demo.IAdder|IPCPOKE_MANAGER_SOCKET|/run/ipcpoke/manager.sock
ipcpoke-ipigen.1	NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|EXAMPLES|SEE ALSO
ipcpoke-ipigen.1	--output-dir DIR|FILE:LINE:COLUMN: message|ipcpoke_add_interface|0|1|2
ipcpoke-demo.1	demo.ICalc|demo.IWhoAmI|BAD_INTERFACE
ipcpokectl.1	NAME|SYNOPSIS|DESCRIPTION|COMMANDS|OPTIONS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO
ipcpokectl.1	ipcpokectl status|ipcpokectl names|ipcpokectl list [--json]|ipcpokectl wait NAME... [--timeout SECONDS]|ipcpokectl monitor [--json]
ipcpokectl.1	0|2|10|20|--socket PATH|IPCPOKE_MANAGER_SOCKET|IPCPOKE_TIMEOUT_MS|/run/ipcpoke/manager.sock|ipcpoke-manager(8)
CASES

finish
