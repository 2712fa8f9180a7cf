// The readiness notice: one datagram, "READY=1", to the Unix datagram socket named by
// NOTIFY_SOCKET, which a process's starter sets when it wants to hear that the process is ready
// (a service manager of the operating system, or a test harness). A path starting with '@' names
// an abstract socket.
//
// The manager sends it once its socket accepts peers; a service host once every name added
// before run() is registered and it serves. The starter waits on its socket instead of trying
// the process until it answers.
//
// Thread-safety: stateless.
#ifndef IPCPOKE_TRANSPORT_READY_NOTICE_H_
#define IPCPOKE_TRANSPORT_READY_NOTICE_H_

#include "ipcpoke/status.h"

namespace ipcpoke {

// Sends the notice when NOTIFY_SOCKET is set: OK (also when it is not set), BAD_VALUE for a path
// too long for a socket address, or the status of the errno when it could not be sent.
status_t sendReadyNotice();

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_READY_NOTICE_H_
