#include "transport/frame_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "transport/socket_wait.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

constexpr int ANSWER_MS = 20000;  // only turns a hang into a failure

struct Pair {
  UniqueFd writer;
  UniqueFd reader;
};

Pair makePair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<uint8_t> frameOf(uint8_t kind, uint32_t arg, size_t payloadBytes = 0) {
  std::vector<uint8_t> payload(payloadBytes, 0x5a);
  std::vector<uint8_t> bytes;
  appendFrame(&bytes, kind, 0, arg, payload.data(), payload.size());
  return bytes;
}

UniqueFd devNull() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// One read of the reader: the bytes, and the number of descriptors that came with them.
struct Read {
  size_t bytes = 0;
  size_t fds = 0;
};

Read readOnce(int reader) {
  uint8_t buffer[256 * 1024];
  std::vector<UniqueFd> fds;
  bool truncated = false;
  ssize_t n = recvWithFds(reader, buffer, sizeof(buffer), &fds, RECV_FD_ROOM, &truncated,
                          MSG_DONTWAIT);
  EXPECT_GE(n, 0);
  return {n > 0 ? size_t(n) : 0, fds.size()};
}

TEST(FrameQueueTest, FramesWithoutDescriptorsLeaveInOneSendAndEachDescriptorStartsAMessage) {
  Pair pair = makePair();
  FrameQueue queue;
  FrameQueue::FlushReport report;
  queue.push(frameOf(FRAME_LIST_REPLY, 0, 8), UniqueFd(), 100);
  queue.push(frameOf(FRAME_LIST_REPLY, 0, 8), UniqueFd(), 100);
  queue.push(frameOf(FRAME_LOOKUP_REPLY, 0), devNull(), 50);
  queue.push(frameOf(FRAME_STATUS_REPLY, 0), UniqueFd(), 10);
  EXPECT_EQ(queue.queuedFds(), 1u);
  EXPECT_EQ(queue.pendingBytes(), 2 * 24u + 2 * 16u);
  ASSERT_EQ(queue.flush(pair.writer.get(), &report), FrameQueue::FlushResult::SENT_WHAT_FITS);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.heldBytes(), 0u);
  EXPECT_EQ(report.descriptorsSent, 1u);
  EXPECT_EQ(report.chargeReleased, 260u);
  // A read ends with the message that carries a descriptor, so the frame after it is not taken
  // for the one the descriptor belongs to.
  Read first = readOnce(pair.reader.get());
  EXPECT_EQ(first.bytes, 64u);
  EXPECT_EQ(first.fds, 1u);
  Read second = readOnce(pair.reader.get());
  EXPECT_EQ(second.bytes, 16u);
  EXPECT_EQ(second.fds, 0u);
}

TEST(FrameQueueTest, ConnectFramesWaitingTogetherLeaveInOneMessageWithTheirDescriptors) {
  Pair pair = makePair();
  FrameQueue queue;
  FrameQueue::FlushReport report;
  for (size_t i = 0; i < MAX_CONNECT_BATCH + 2; ++i) {
    queue.push(frameOf(FRAME_CONNECT, uint32_t(i), CONNECT_PAYLOAD_SIZE), devNull(), 0);
  }
  ASSERT_EQ(queue.flush(pair.writer.get(), &report), FrameQueue::FlushResult::SENT_WHAT_FITS);
  EXPECT_EQ(report.descriptorsSent, MAX_CONNECT_BATCH + 2);
  size_t frameBytes = FRAME_HEADER_SIZE + CONNECT_PAYLOAD_SIZE;
  Read batch = readOnce(pair.reader.get());
  EXPECT_EQ(batch.fds, MAX_CONNECT_BATCH);
  EXPECT_EQ(batch.bytes, MAX_CONNECT_BATCH * frameBytes);
  Read rest = readOnce(pair.reader.get());
  EXPECT_EQ(rest.fds, 2u);
  EXPECT_EQ(rest.bytes, 2 * frameBytes);
}

// A peer that reads only when told to: far more is appended than its socket buffers hold, so the
// queue sends in many pieces and compacts between them, and every byte must still arrive once,
// in order; the room goes with the last byte.
TEST(FrameQueueTest, ASlowPeerGetsEveryAppendedFrameInOrderAndTheRoomComesBack) {
  Pair pair = makePair();
  FrameQueue queue;
  std::vector<uint8_t> expected;
  std::vector<uint8_t> received;
  uint32_t next = 0;
  auto drain = [&] {
    uint8_t chunk[64 * 1024];
    ssize_t n = recvWithFds(pair.reader.get(), chunk, sizeof(chunk), nullptr, 0, nullptr,
                            MSG_DONTWAIT);
    if (n > 0) received.insert(received.end(), chunk, chunk + n);
  };
  for (int round = 0; round < 400; ++round) {
    for (int i = 0; i < 40; ++i, ++next) {
      std::vector<uint8_t> payload(200 + next % 300, uint8_t(next));
      queue.appendFrame(FRAME_REPLY, next, payload.data(), payload.size());
      appendFrame(&expected, FRAME_REPLY, 0, next, payload.data(), payload.size());
    }
    FrameQueue::FlushReport report;
    ASSERT_EQ(queue.flush(pair.writer.get(), &report), FrameQueue::FlushResult::SENT_WHAT_FITS);
    EXPECT_LE(queue.entries(), 1u);
    if (!queue.empty()) {
      EXPECT_LT(queue.front().sent, FrameQueue::COMPACT_THRESHOLD + 64 * 1024);
    }
    drain();
  }
  while (!queue.empty()) {
    ASSERT_EQ(waitFor(pair.reader.get(), POLLIN, ANSWER_MS), OK);
    drain();
    FrameQueue::FlushReport report;
    ASSERT_EQ(queue.flush(pair.writer.get(), &report), FrameQueue::FlushResult::SENT_WHAT_FITS);
  }
  while (received.size() < expected.size()) {
    ASSERT_EQ(waitFor(pair.reader.get(), POLLIN, ANSWER_MS), OK);
    drain();
  }
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(queue.heldBytes(), 0u);
  EXPECT_EQ(queue.pendingBytes(), 0u);
}

// A socket left blocking, as a service host leaves its client connections, never blocks a
// flush given MSG_DONTWAIT: what does not fit waits in the queue.
TEST(FrameQueueTest, AFlushWithoutWaitingOnABlockingSocketKeepsWhatDoesNotFit) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd writer(fds[0]);
  UniqueFd reader(fds[1]);
  FrameQueue queue;
  const std::vector<uint8_t> frame = frameOf(FRAME_REPLY, 0, 1 << 20);
  for (int i = 0; i < 8; ++i) queue.push(frame, UniqueFd(), 0);
  FrameQueue::FlushReport report;
  ASSERT_EQ(queue.flush(writer.get(), &report, MSG_DONTWAIT),
            FrameQueue::FlushResult::SENT_WHAT_FITS);
  EXPECT_GT(queue.pendingBytes(), 0u);
  EXPECT_LT(queue.pendingBytes(), 8 * frame.size());
}

TEST(FrameQueueTest, AGonePeerIsSaidSoAndTheFrontCanBeRewrittenOrDropped) {
  Pair pair = makePair();
  FrameQueue queue;
  queue.push(frameOf(FRAME_LOOKUP_REPLY, 0, 8), devNull(), 70);
  queue.push(frameOf(FRAME_LIST_REPLY, 0), UniqueFd(), 30);
  // What an owner does with a descriptor the kernel would not pass: the lookup is answered alone.
  queue.clearFrontDescriptor();
  EXPECT_EQ(queue.queuedFds(), 0u);
  EXPECT_EQ(queue.replaceFront(frameOf(FRAME_LOOKUP_REPLY, 7), 40), 70u);
  EXPECT_EQ(queue.pendingBytes(), 32u);
  FrameQueue::FlushReport report;
  queue.dropFront(&report);
  EXPECT_EQ(report.chargeReleased, 40u);
  EXPECT_EQ(queue.entries(), 1u);
  pair.reader.reset();
  EXPECT_EQ(queue.flush(pair.writer.get(), &report), FrameQueue::FlushResult::PEER_GONE);
  EXPECT_EQ(queue.entries(), 1u);
}

}  // namespace
}  // namespace ipcpoke
