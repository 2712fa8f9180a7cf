/*
 * Runs PeerConnection over real Unix socket pairs, with the test playing the peer at the other
 * end. The table-driven test makes a new connection for each case, acts on the peer's end and
 * checks what a single receive() answers. The other tests cover state kept between calls: the
 * bytes of an unfinished frame in the decoder, and the count of sent descriptors that
 * settleInFlight() clears.
 */
#include "transport/peer_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

std::vector<uint8_t> statusRequest() {
  std::vector<uint8_t> bytes;
  appendFrame(&bytes, FRAME_STATUS, 0, 0, nullptr, 0);
  return bytes;
}

// A `count` below the size of `bytes` sends an unfinished frame; a `passFd` of -1 passes no
// descriptor.
void sendBytes(int fd, const std::vector<uint8_t>& bytes, size_t count, int passFd = -1) {
  ASSERT_EQ(sendWithFd(fd, bytes.data(), count, passFd), ssize_t(count));
}

// What one receive() of the daemon's end says after the peer did `peer` to its end.
TEST(PeerConnectionTest, ReceiveSaysWhatThePeerDid) {
  struct Case {
    const char* what;
    std::function<void(UniqueFd& peer)> act;
    Received expected;
  };
  std::vector<uint8_t> request = statusRequest();
  std::vector<Case> cases = {
      {"nothing sent yet", [](UniqueFd&) {}, Received::NOTHING},
      {"a whole request", [&](UniqueFd& p) { sendBytes(p.get(), request, request.size()); },
       Received::BYTES},
      {"closed between frames", [](UniqueFd& p) { p.reset(); }, Received::END},
      {"shut down its sending side", [](UniqueFd& p) { shutdown(p.get(), SHUT_WR); },
       Received::END},
      {"a descriptor with its bytes",
       [&](UniqueFd& p) {
         // The kernel holds its own reference to a descriptor in flight, so closing `file` when
         // the lambda ends does not take it from the message.
         UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
         sendBytes(p.get(), request, request.size(), file.get());
       },
       Received::DESCRIPTOR},
      {"reset with unread bytes",
       [&](UniqueFd& p) {
         // Closing with bytes of ours unread makes the kernel reset the daemon's end.
         p.reset();
       },
       Received::RESET},
  };
  for (const Case& c : cases) {
    int fds[2];
    // receive() is called below without MSG_DONTWAIT, so the sockets must be non-blocking or the
    // case with nothing sent would hang.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    PeerConnection connection(UniqueFd(fds[0]), FrameRole::MANAGER);
    UniqueFd peer(fds[1]);
    // This must come before act(), which only closes the peer: the same close with nothing unread
    // gives END.
    if (c.expected == Received::RESET) {
      // The daemon's reply still unread by the peer when it goes.
      connection.out().push(statusRequest(), UniqueFd(), 0);
      FrameQueue::FlushReport report;
      ASSERT_EQ(connection.out().flush(connection.fd(), &report),
                FrameQueue::FlushResult::SENT_WHAT_FITS);
    }
    c.act(peer);
    size_t received = 0;
    size_t room = 0;
    EXPECT_EQ(connection.receive(&received, &room), c.expected) << c.what;
    if (c.expected == Received::BYTES) {
      EXPECT_EQ(received, request.size()) << c.what;
      EXPECT_GT(room, received) << c.what;
      Frame frame;
      EXPECT_EQ(connection.decoder().nextFrame(&frame), OK) << c.what;
    }
  }
}

TEST(PeerConnectionTest, APeerThatEndsInTheMiddleOfAFrameIsToldFromOneThatEndsBetween) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  PeerConnection connection(UniqueFd(fds[0]), FrameRole::MANAGER);
  UniqueFd peer(fds[1]);
  std::vector<uint8_t> request = statusRequest();
  // The first read commits these 5 bytes; the second gets 0 while they are still pending, hence
  // END_MID_FRAME.
  sendBytes(peer.get(), request, 5);
  peer.reset();
  size_t received = 0;
  size_t room = 0;
  EXPECT_EQ(connection.receive(&received, &room), Received::BYTES);
  EXPECT_EQ(connection.receive(&received, &room), Received::END_MID_FRAME);
}

TEST(PeerConnectionTest, InFlightDescriptorsSettleOnceThePeerHasReadEverything) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  PeerConnection connection(UniqueFd(fds[0]), FrameRole::MANAGER);
  UniqueFd peer(fds[1]);
  UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  connection.out().push(statusRequest(), std::move(file), 0);
  FrameQueue::FlushReport report;
  ASSERT_EQ(connection.out().flush(connection.fd(), &report),
            FrameQueue::FlushResult::SENT_WHAT_FITS);
  connection.noteSent(report.descriptorsSent);
  EXPECT_EQ(connection.inFlightFds(), 1u);
  // The frame is still unread, so SIOCOUTQ is above 0 and the count stays at 1.
  EXPECT_EQ(connection.settleInFlight(), 0u);
  uint8_t buffer[64];
  std::vector<UniqueFd> received;
  // This one read has to take the whole frame, as a single byte left would keep the count from
  // settling.
  ASSERT_GT(recvWithFds(peer.get(), buffer, sizeof(buffer), &received, 4, nullptr), 0);
  EXPECT_EQ(connection.settleInFlight(), 1u);
  EXPECT_EQ(connection.inFlightFds(), 0u);
}

}  // namespace
}  // namespace ipcpoke
