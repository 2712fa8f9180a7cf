// The floor written as an ordinary C++ program: the same exec, connect and 64-byte round trip as
// floor_client.c, through the C++ standard library.
//
// Built twice, linked dynamically and statically, it shows what loading and starting the C++
// runtime costs a one-shot process, which is the price a dynamically linked tool pays on every
// run before it does any work.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t MESSAGE_SIZE = 64;

class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }

  bool roundTrip(const std::array<char, MESSAGE_SIZE>& request,
                 std::array<char, MESSAGE_SIZE>* reply) {
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return false;
    }
    size_t got = 0;
    while (got < reply->size()) {
      ssize_t n = ::read(fd_, reply->data() + got, reply->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: floor-client-cxx SOCKET_PATH\n", stderr);
    return 2;
  }
  const std::string path(argv[1]);
  Socket socket;
  if (!socket.connectTo(path)) {
    std::string message = "floor-client-cxx: " + path + ": " + std::strerror(errno) + "\n";
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  std::array<char, MESSAGE_SIZE> request;
  std::array<char, MESSAGE_SIZE> reply;
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('A' + i % 26);
  if (!socket.roundTrip(request, &reply)) return 1;
  return request == reply ? 0 : 1;
}
