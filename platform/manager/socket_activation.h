// Socket activation: a starting process (the system's service manager) may bind the socket itself
// and hand it over as descriptor FIRST_LISTEN_FD, saying so with LISTEN_PID and LISTEN_FDS.
//
// Thread-safety: reads and changes the environment; call it once, before any thread starts.
#ifndef IPCPOKE_MANAGER_SOCKET_ACTIVATION_H_
#define IPCPOKE_MANAGER_SOCKET_ACTIVATION_H_

namespace ipcpoke {

// The first descriptor a starting process hands over with LISTEN_FDS.
constexpr int FIRST_LISTEN_FD = 3;

// True when the process that started us handed over the listening socket. Removes the variables
// either way: they describe this process only, never its children.
bool socketHandedOver();

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_SOCKET_ACTIVATION_H_
