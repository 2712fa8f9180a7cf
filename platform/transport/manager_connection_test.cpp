// ManagerConnection against a hostile manager played in-process: which descriptors it takes with
// which frames. The fake accepts the connection on a private socket and writes exactly the bytes
// and descriptors each case needs, split across messages as the case says.
#include "transport/manager_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/frame_bytes.h"
#include "support/raw_peer.h"
#include "wire/frame.h"
#include "transport/request_timeout.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

using support::frameOf;
using support::joined;

constexpr int ANSWER_MS = 20000;  // only turns a hang into a failure

// One message the fake manager sends: some bytes, with `fds` copies of a descriptor on the first.
struct Message {
  std::vector<uint8_t> bytes;
  int fds = 0;
};

class FakeManagerSocket {
 public:
  FakeManagerSocket() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/ipcpoke-conn-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/manager.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_.get(), 4) != 0) {
      listener_.reset();
    }
  }
  ~FakeManagerSocket() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const char* path() const { return path_.c_str(); }
  UniqueFd accept() { return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd listener_;
};

bool sendMessage(int fd, const Message& message, int passFd) {
  return support::sendWithDescriptors(fd, message.bytes, passFd, message.fds);
}

TEST(ManagerConnectionTest, TakesADescriptorOnlyWithTheFrameThatCarriesOne) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    // What each nextFrame() answers until the first failure, and whether each frame came with a
    // descriptor.
    std::vector<status_t> frames;
    std::vector<bool> withDescriptor;
  };
  // Found: the host's pid and connection, 8 bytes.
  const std::vector<uint8_t> found = frameOf(FRAME_LOOKUP_REPLY, OK, std::vector<uint8_t>(8, 0));
  const std::vector<uint8_t> missing = frameOf(FRAME_LOOKUP_REPLY, status_t(NAME_NOT_FOUND));
  const std::vector<uint8_t> connect = frameOf(FRAME_CONNECT, 7, std::vector<uint8_t>(12, 0));
  std::vector<uint8_t> overfull;
  for (size_t i = 0; i <= MAX_CONNECT_BATCH; ++i) overfull = joined({overfull, connect});
  const Case cases[] = {
      {"a found lookup with its descriptor", {{found, 1}}, {OK}, {true}},
      {"a connect with its descriptor", {{connect, 1}}, {OK}, {true}},
      {"a found lookup without one", {{found, 0}}, {PROTOCOL_ERROR}, {false}},
      {"a missing name with one", {{missing, 1}}, {PROTOCOL_ERROR}, {false}},
      // The kernel ties a descriptor to a message, not to a byte: it belongs to the frame of that
      // message which carries one.
      {"a missing name, then a found one in the same message with its descriptor",
       {{joined({missing, found}), 1}},
       {OK, OK},
       {false, true}},
      {"two found lookups in one message with one descriptor",
       {{joined({found, found}), 1}},
       {OK, PROTOCOL_ERROR},
       {true, false}},
      {"a missing name, then a found one whose descriptor comes with its own bytes",
       {{missing, 0}, {found, 1}},
       {OK, OK},
       {false, true}},
      {"a found lookup sent in two parts, the descriptor on the second",
       {{std::vector<uint8_t>(found.begin(), found.begin() + 5), 0},
        {std::vector<uint8_t>(found.begin() + 5, found.end()), 1}},
       {OK},
       {true}},
      {"two connects, each with its descriptor",
       {{connect, 1}, {connect, 1}},
       {OK, OK},
       {true, true}},
      // The manager sends the CONNECT frames waiting for one host in one message, a descriptor
      // each, and the kernel hands them all to one read.
      {"a batch of three connects with three descriptors",
       {{joined({connect, connect, connect}), 3}},
       {OK, OK, OK},
       {true, true, true}},
      {"a batch of connects, then a found lookup with its own",
       {{joined({connect, connect}), 2}, {found, 1}},
       {OK, OK, OK},
       {true, true, true}},
      {"two connects in one message with one descriptor",
       {{joined({connect, connect}), 1}},
       {OK, PROTOCOL_ERROR},
       {true, false}},
      {"one connect with two descriptors", {{connect, 2}}, {PROTOCOL_ERROR}, {false}},
      {"three connects with two descriptors",
       {{joined({connect, connect, connect}), 2}},
       {OK, OK, PROTOCOL_ERROR},
       {true, true, false}},
      // Only CONNECT frames come several to a message.
      {"a found lookup and a connect with two descriptors",
       {{joined({found, connect}), 2}},
       {PROTOCOL_ERROR},
       {false}},
      // More descriptors in one message than a batch may bring.
      {"a found lookup with three", {{found, 3}}, {PROTOCOL_ERROR}, {false}},
      {"one connect more than a batch, a descriptor each",
       {{overfull, int(MAX_CONNECT_BATCH) + 1}},
       {PROTOCOL_ERROR},
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeManagerSocket fake;
    ManagerConnection connection;
    ASSERT_EQ(connection.connectTo(fake.path(), ANSWER_MS), OK);
    UniqueFd manager = fake.accept();
    ASSERT_TRUE(manager.valid());
    UniqueFd witness(open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (const Message& message : c.messages) {
      ASSERT_TRUE(sendMessage(manager.get(), message, witness.get()));
    }
    Deadline deadline(ANSWER_MS);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      Frame received;
      UniqueFd descriptor;
      EXPECT_EQ(connection.readFrame(&received, &descriptor, deadline), c.frames[i])
          << "frame " << i;
      EXPECT_EQ(descriptor.valid(), c.withDescriptor[i]) << "frame " << i;
      if (c.frames[i] != OK) break;
    }
  }
}

}  // namespace
}  // namespace ipcpoke
