# Shared by the completion tests, which source it after packaging_lib.sh: a real manager on the
# test's private socket with the demo services (echo-0 and echo-1 among them), fixture services
# whose names hold a colon and a blank, and a test service that publishes its definition
# ("described"); and a second manager, on a socket whose path needs quoting (OTHER), that only a
# line's --socket names, with "elsewhere" and "echo-far". TOOL is the ipcpoke under test.
TOOL=$BIN_DIR/ipcpoke
start manager "$BIN_DIR/ipcpoke-manager"
await_manager "$TOOL"
start demo "$BIN_DIR/ipcpoke-demo" --extra 2
start fixture "$BIN_DIR/ipcpoke-fixture" --service "org:odd=demo.IOdd" --service "two words=demo.ITwo"
start described "$BIN_DIR/ipcpoke-described" described
await_service "$TOOL" echo-1
await_service "$TOOL" "two words"
OTHER="$SCRATCH/other dir/o.sock"
mkdir -p "${OTHER%/*}"
start other-manager "$BIN_DIR/ipcpoke-manager" --socket "$OTHER"
start other-fixture env IPCPOKE_MANAGER_SOCKET="$OTHER" "$BIN_DIR/ipcpoke-fixture" \
  --service "elsewhere=demo.IElsewhere" --service "echo-far=demo.IFar"
IPCPOKE_MANAGER_SOCKET=$OTHER await_service "$TOOL" elsewhere
IPCPOKE_MANAGER_SOCKET=$OTHER await_service "$TOOL" echo-far
await_service "$TOOL" described
