// ipcpoke-counter: a service process that keeps count of the requests reaching it, and can hold a
// call open for as long as a test needs, on the platform's real service library.
//
//   ipcpoke-counter NAME [HOLD_FIFO]
//
// Registers NAME with the interface hostile.ICounter and serves until SIGTERM or SIGINT. Codes:
//   1 (ECHO)   replies the request unchanged
//   2 (COUNT)  replies, as one 32-bit value, how many requests reached the service before this one
//   3 (HOLD)   opens HOLD_FIFO for reading and waits for one byte on it, then replies as ECHO; the
//              test that opened the other end thereby knows the call is under way, and chooses
//              when it ends (UNKNOWN_TRANSACTION when no HOLD_FIFO was given)
// Every request counts, whatever its code; the interface-name query does not. A refused name ends
// the process with status 3; bad arguments with status 2.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace {

using ipcpoke::Parcel;
using ipcpoke::status_t;

constexpr uint32_t CODE_ECHO = 1;
constexpr uint32_t CODE_COUNT = 2;
constexpr uint32_t CODE_HOLD = 3;

class CountingService : public ipcpoke::Service {
 public:
  explicit CountingService(std::string holdFifo)
      : Service(ipcpoke::String16("hostile.ICounter")), holdFifo_(std::move(holdFifo)) {}

  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    int32_t before = requests_++;
    switch (code) {
      case CODE_COUNT:
        return reply->writeInt32(before);
      case CODE_HOLD:
        if (holdFifo_.empty() || !awaitRelease()) return ipcpoke::UNKNOWN_TRANSACTION;
        return reply->setData(data.data(), data.dataSize());
      case CODE_ECHO:
      default:
        return reply->setData(data.data(), data.dataSize());
    }
  }

 private:
  bool awaitRelease() {
    int fd;
    do {
      fd = open(holdFifo_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    char byte;
    ssize_t got;
    do {
      got = read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    return true;
  }

  std::string holdFifo_;
  int32_t requests_ = 0;
};

ipcpoke::ServiceHost* runningHost = nullptr;

void onStopSignal(int) {
  if (runningHost) runningHost->requestStop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ipcpoke-counter NAME [HOLD_FIFO]\n");
    return 2;
  }
  ipcpoke::ServiceHost host;
  status_t status =
      host.addService(ipcpoke::String16(argv[1]), new CountingService(argc == 3 ? argv[2] : ""));
  if (status != ipcpoke::OK) {
    std::fprintf(stderr, "ipcpoke-counter: cannot register %s: %s\n", argv[1],
                 ipcpoke::statusToString(status).c_str());
    return 3;
  }
  runningHost = &host;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  status = host.run();
  // The host goes with this scope: a stop signal that comes while the program ends must not
  // reach it.
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  return status == ipcpoke::OK ? 0 : 1;
}
