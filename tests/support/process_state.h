// Whether a process is idle, as /proc shows it: every thread asleep (in a poll, an epoll wait, a
// read, a futex) and none of them run since the last look. A test waits for it where it must know
// that a process has taken in everything sent to it, or is blocked waiting for an answer, instead
// of sleeping for a while and hoping.
//
// A thread that is sent something is woken before the send returns, so once the sender is done,
// a process seen idle has dealt with everything it will deal with until something new arrives or
// a timer of its own fires.
//
// Thread-safety: stateless reads of /proc.
#ifndef IPCPOKE_TESTS_SUPPORT_PROCESS_STATE_H_
#define IPCPOKE_TESTS_SUPPORT_PROCESS_STATE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ipcpoke::support {

// The bound within which waitUntilIdle() gives up: only a process that never settles reaches it.
constexpr int64_t IDLE_WAIT_MS = 20000;

// Waits until every thread of `pid` is asleep and has not run between two looks, and, when
// `command` is not empty, the process's command name (/proc/PID/comm) is `command`, so a child is
// not mistaken for idle before it has executed its program. False when `pid` ends or the bound
// passes first.
bool waitUntilIdle(pid_t pid, const std::string& command = "", int64_t boundMs = IDLE_WAIT_MS);

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_PROCESS_STATE_H_
