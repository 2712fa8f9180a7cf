#include "transport/output_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "transport/socket_wait.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

constexpr int ANSWER_MS = 20000;  // only turns a hang into a failure

// A peer that reads only when told to: far more is queued than its socket buffers hold, so the
// queue sends in many pieces and compacts between them, and every byte must still arrive once,
// in order.
TEST(OutputQueueTest, ASlowPeerGetsEveryByteInOrderAndTheRoomComesBack) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd writer(fds[0]), reader(fds[1]);
  std::vector<uint8_t> expected(4 << 20);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i * 7 + i / 251);

  OutputQueue queue;
  queue.bytes = expected;
  std::vector<uint8_t> received;
  bool compacted = false;
  while (queue.pending()) {
    ASSERT_TRUE(queue.flush(writer.get()));
    compacted = compacted || (queue.pending() && queue.sent == 0);
    EXPECT_LT(queue.sent, OutputQueue::COMPACT_THRESHOLD);
    ASSERT_EQ(waitFor(reader.get(), POLLIN, ANSWER_MS), OK);
    uint8_t chunk[64 * 1024];
    ssize_t n = recvWithFds(reader.get(), chunk, sizeof(chunk), nullptr, 0, nullptr);
    ASSERT_GT(n, 0);
    received.insert(received.end(), chunk, chunk + n);
  }
  while (received.size() < expected.size()) {
    ASSERT_EQ(waitFor(reader.get(), POLLIN, ANSWER_MS), OK);
    uint8_t chunk[64 * 1024];
    ssize_t n = recvWithFds(reader.get(), chunk, sizeof(chunk), nullptr, 0, nullptr);
    ASSERT_GT(n, 0);
    received.insert(received.end(), chunk, chunk + n);
  }
  EXPECT_TRUE(compacted);
  EXPECT_TRUE(received == expected);
  // Emptied, a queue that held a large reply keeps none of its room.
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.bytes.capacity(), 0u);

  // A small queue keeps its buffer for the next reply.
  queue.bytes.assign(16, 1);
  ASSERT_TRUE(queue.flush(writer.get()));
  EXPECT_FALSE(queue.pending());
  EXPECT_GE(queue.bytes.capacity(), 16u);
}

TEST(OutputQueueTest, AGonePeerFailsTheFlush) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd writer(fds[0]);
  UniqueFd(fds[1]).reset();
  OutputQueue queue;
  queue.bytes.assign(8, 0);
  EXPECT_FALSE(queue.flush(writer.get()));
  EXPECT_TRUE(queue.pending());
}

}  // namespace
}  // namespace ipcpoke
