// RemoteBinder against a hostile service end played in-process over a socketpair: what the
// service end sends is written before the call, so each case is exactly those bytes (and
// descriptor), and the handle's next call shows whether it kept or gave up the connection.
#include "client/remote_binder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipcpoke/parcel.h"
#include "support/frame_bytes.h"
#include "transport/socket_wait.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

using support::frameHeaderOf;
using support::frameOf;
using support::joined;

// Only turns a hang into a failure; the silent case alone waits out its (short) time-out.
constexpr int ANSWER_MS = 20000;
constexpr int SILENT_MS = 50;
constexpr uint32_t CODE = 7;

const std::vector<uint8_t> PAYLOAD = {1, 0, 0, 0, 2, 0, 0, 0};
const std::vector<uint8_t> SOUND_REPLY = frameOf(FRAME_REPLY, 0, PAYLOAD);

struct ServiceEnd {
  UniqueFd client;   // given to the handle
  UniqueFd service;  // played by the test
};

ServiceEnd connectedPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes, int passFd = -1) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = sendWithFd(fd, bytes.data() + sent, bytes.size() - sent, sent == 0 ? passFd : -1);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// The request the handle sent for `code`, read off the service end.
bool requestArrived(int service, uint32_t code) {
  FrameDecoder decoder(FrameRole::SERVICE);
  for (;;) {
    Frame frame;
    status_t status = decoder.nextFrame(&frame);
    if (status == OK) return frame.header.kind == FRAME_TRANSACTION && frame.header.arg == code;
    if (status != NOT_ENOUGH_DATA || waitFor(service, POLLIN, ANSWER_MS) != OK) return false;
    size_t capacity = 0;
    uint8_t* space = decoder.writableSpace(&capacity);
    ssize_t n = recvWithFds(service, space, capacity, nullptr, 0, nullptr);
    if (n <= 0) return false;
    decoder.commit(size_t(n));
  }
}

// True once the service end reads the end of the stream, what the handle sent before it dropped.
bool endedByHandle(int service) {
  for (;;) {
    if (waitFor(service, POLLIN, ANSWER_MS) == TIMED_OUT) return false;
    char bytes[256];
    ssize_t n = recvWithFds(service, bytes, sizeof(bytes), nullptr, 0, nullptr);
    if (n <= 0) return n == 0 || n == -ECONNRESET;
  }
}

Parcel requestParcel() {
  Parcel data;
  data.writeInt32(42);
  return data;
}

TEST(RemoteBinderTest, ASoundReplyIsTakenAndTheConnectionKept) {
  ServiceEnd ends = connectedPair();
  sp<RemoteBinder> binder(new RemoteBinder(std::move(ends.client), ANSWER_MS));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sendAll(ends.service.get(), SOUND_REPLY));
    Parcel reply;
    ASSERT_EQ(binder->sendTransaction(CODE, requestParcel(), &reply, 0), OK) << round;
    EXPECT_TRUE(requestArrived(ends.service.get(), CODE));
    EXPECT_EQ(std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize()), PAYLOAD);
  }
  // An error the service answers is its answer: the stream is still in step.
  ASSERT_TRUE(sendAll(ends.service.get(), frameOf(FRAME_REPLY, uint32_t(BAD_VALUE), {})));
  Parcel reply;
  EXPECT_EQ(binder->sendTransaction(CODE, requestParcel(), &reply, 0), BAD_VALUE);
  ASSERT_TRUE(sendAll(ends.service.get(), SOUND_REPLY));
  EXPECT_EQ(binder->sendTransaction(CODE, requestParcel(), &reply, 0), OK);
}

// Whatever a service end sends that is not one sound reply fails the call, leaves the reply
// empty and, but for a reply followed by more, ends the connection: the next call is DEAD_OBJECT
// at once, so no late bytes are ever taken for its answer.
TEST(RemoteBinderTest, AHostileServiceEndCostsItsConnection) {
  const std::vector<uint8_t> oversizedHeader =
      frameHeaderOf(FRAME_REPLY, uint32_t(MAX_TRANSACTION_PAYLOAD + 1));
  std::vector<uint8_t> wrongMagic = SOUND_REPLY;
  wrongMagic[0] = 'X';
  const std::vector<uint8_t> cut(SOUND_REPLY.begin(), SOUND_REPLY.end() - 4);

  // How the service end ends after what it sent: still open, done writing (the handle's request
  // still gets through), or closed before the request.
  enum End { OPEN, WRITES_SHUT, CLOSED };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool withDescriptor;
    End end;
    status_t expected;
  };
  const Case cases[] = {
      {"an error status with a payload", frameOf(FRAME_REPLY, uint32_t(BAD_VALUE), PAYLOAD), false,
       OPEN, PROTOCOL_ERROR},
      {"a positive status", frameOf(FRAME_REPLY, 5, {}), false, OPEN, PROTOCOL_ERROR},
      {"a transaction instead of a reply", frameOf(FRAME_TRANSACTION, 0, PAYLOAD), false, OPEN,
       PROTOCOL_ERROR},
      {"a manager's frame", frameOf(FRAME_CONNECT, 0, {}), false, OPEN, PROTOCOL_ERROR},
      {"flags set", frameOf(FRAME_REPLY, 0, PAYLOAD, 1), false, OPEN, PROTOCOL_ERROR},
      {"wrong magic", wrongMagic, false, OPEN, PROTOCOL_ERROR},
      {"a length past the limit", oversizedHeader, false, OPEN, PROTOCOL_ERROR},
      {"a descriptor with a sound reply", SOUND_REPLY, true, OPEN, PROTOCOL_ERROR},
      {"a payload shorter than its header says, then the end", cut, false, WRITES_SHUT,
       DEAD_OBJECT},
      {"the end after the request, before any answer", {}, false, WRITES_SHUT, DEAD_OBJECT},
      {"closed before the request", {}, false, CLOSED, DEAD_OBJECT},
      {"nothing at all", {}, false, OPEN, TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceEnd ends = connectedPair();
    sp<RemoteBinder> binder(
        new RemoteBinder(std::move(ends.client), c.expected == TIMED_OUT ? SILENT_MS : ANSWER_MS));
    ServiceEnd passed = connectedPair();
    ASSERT_TRUE(sendAll(ends.service.get(), c.bytes, c.withDescriptor ? passed.client.get() : -1));
    passed.client.reset();
    if (c.end == WRITES_SHUT) shutdown(ends.service.get(), SHUT_WR);
    if (c.end == CLOSED) ends.service.reset();

    Parcel reply;
    reply.writeInt32(1);  // a failed call leaves nothing of a former reply either
    EXPECT_EQ(binder->sendTransaction(CODE, requestParcel(), &reply, 0), c.expected);
    EXPECT_EQ(reply.dataSize(), 0u);
    // The descriptor that came where none belongs was closed, not kept.
    EXPECT_EQ(waitFor(passed.service.get(), POLLIN, ANSWER_MS), DEAD_OBJECT);
    // The handle closed its end, and answers the next call without trying.
    if (ends.service.valid()) {
      EXPECT_TRUE(endedByHandle(ends.service.get()));
    }
    EXPECT_EQ(binder->sendTransaction(CODE, requestParcel(), &reply, 0), DEAD_OBJECT);
  }
}

// Bytes after the one reply were never asked for: the reply is taken, the connection is not
// trusted with another.
TEST(RemoteBinderTest, BytesAfterTheReplyEndTheConnection) {
  ServiceEnd ends = connectedPair();
  sp<RemoteBinder> binder(new RemoteBinder(std::move(ends.client), ANSWER_MS));
  ASSERT_TRUE(sendAll(ends.service.get(), joined({SOUND_REPLY, SOUND_REPLY})));
  Parcel reply;
  EXPECT_EQ(binder->sendTransaction(CODE, requestParcel(), &reply, 0), OK);
  EXPECT_EQ(reply.dataSize(), PAYLOAD.size());
  EXPECT_EQ(binder->sendTransaction(CODE, requestParcel(), &reply, 0), DEAD_OBJECT);
}

}  // namespace
}  // namespace ipcpoke
