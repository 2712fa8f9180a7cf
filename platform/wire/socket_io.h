// Socket I/O with descriptor passing, shared by every peer.
//
// Thin, checked wrappers over sendmsg/recvmsg on Unix stream sockets. They never raise SIGPIPE
// (MSG_NOSIGNAL), retry on EINTR, and receive descriptors close-on-exec. A received descriptor
// beyond what the caller has room for is closed at once, so a peer cannot leak descriptors into
// this process.
//
// Thread-safety: stateless; safe on distinct sockets from any thread.
#ifndef IPCPOKE_WIRE_SOCKET_IO_H_
#define IPCPOKE_WIRE_SOCKET_IO_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/status.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

// Sends up to `length` bytes; when passFd >= 0 it rides on the first byte. Answers the bytes sent
// (possibly fewer on a non-blocking socket), or -errno; -EAGAIN when nothing could be sent now.
ssize_t sendWithFd(int socket, const void* bytes, size_t length, int passFd);

// Sends the `count` buffers of `parts` as one message, with the `fdCount` descriptors of `fds` (at
// most RECV_FD_ROOM - 1, so a receiver of this library can tell them from too many) in one
// control message on its first byte. Answers like sendWithFd; when any byte was sent, every
// descriptor went with it. `flags` are added to sendmsg's (MSG_DONTWAIT for one write that never
// blocks on a socket left blocking).
ssize_t sendWithFds(int socket, const iovec* parts, size_t count, const int* fds, size_t fdCount,
                    int flags = 0);

// The most descriptors one recvWithFds takes from a message before the kernel truncates: more
// than any peer of this platform sends in one, so a receiver can take them all, count them and
// close the extras.
constexpr size_t RECV_FD_ROOM = 32;

// Receives up to `length` bytes and appends every descriptor that came with them to `fds`, keeping
// at most `maxFds` in the list and closing the rest. Answers the bytes received (0 at end of
// stream) or -errno. `truncated` is set when the kernel dropped ancillary data (MSG_CTRUNC).
// `flags` are added to recvmsg's (MSG_DONTWAIT for one read that never blocks).
ssize_t recvWithFds(int socket, void* bytes, size_t length, std::vector<UniqueFd>* fds,
                    size_t maxFds, bool* truncated, int flags = 0);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_SOCKET_IO_H_
