// The buffered text streams and the two process streams aout and aerr.
//
// aout and aerr must work from the first static initialiser of any translation unit, whatever
// the link order, and until the last static destructor. So their storage is constant-initialised
// (the references bind before any code runs), the objects are built by a high-priority
// constructor function, and they are never destroyed: the exit handler only flushes them. The
// handler is registered before any ordinary static object exists, so it runs after all of their
// destructors and catches what they print.
#include "ipcpoke/text_output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ipcpoke/string8.h"

namespace ipcpoke {
namespace {

// Storage for one process stream, never destroyed.
union StreamSlot {
  constexpr StreamSlot() : unused(0) {}
  ~StreamSlot() {}
  char unused;
  TextOutput stream;
};

constinit StreamSlot outSlot;
constinit StreamSlot errSlot;
bool streamsBuilt = false;

// -1 until the first endl on aout asks; isatty costs a system call, so ask once.
int stdoutIsTerminal = -1;

void flushStreamsAtExit() {
  errSlot.stream.flush();
  outSlot.stream.flush();
}

__attribute__((constructor(101))) void buildStreams() {
  if (streamsBuilt) return;
  streamsBuilt = true;
  new (&outSlot.stream) TextOutput(STDOUT_FILENO, false);
  new (&errSlot.stream) TextOutput(STDERR_FILENO, true);
  outSlot.stream.setPartner(&errSlot.stream);
  errSlot.stream.setPartner(&outSlot.stream);
  std::atexit(flushStreamsAtExit);
}

// Waits until `fd` takes bytes again, or has an error the next write reports; false when the
// wait itself fails.
bool waitWritable(int fd) {
  pollfd entry = {fd, POLLOUT, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool isStdoutTerminal() {
  if (stdoutIsTerminal < 0) stdoutIsTerminal = isatty(STDOUT_FILENO) ? 1 : 0;
  return stdoutIsTerminal == 1;
}

}  // namespace

constinit TextOutput& aout = outSlot.stream;
constinit TextOutput& aerr = errSlot.stream;

TextOutput::TextOutput(int fd, bool flushEachLine) : fd_(fd), flushEachLine_(flushEachLine) {}

TextOutput::~TextOutput() {
  flush();
  if (partner_ != nullptr && partner_->partner_ == this) partner_->partner_ = nullptr;
}

void TextOutput::writeText(const char* text, size_t length) {
  if (text == nullptr || length == 0) return;
  // At most one of two partners holds bytes at any time; that alone keeps program order.
  if (partner_ != nullptr && partner_->used_ > 0) partner_->flush();
  if (length <= BUFFER_SIZE - used_) {
    std::memcpy(buffer_ + used_, text, length);
    used_ += length;
    if (used_ == BUFFER_SIZE) flush();
    return;
  }
  flush();
  if (length >= BUFFER_SIZE) {
    drain(text, length);
    return;
  }
  std::memcpy(buffer_, text, length);
  used_ = length;
}

void TextOutput::endLine() {
  if (flushEachLine_ || (this == &outSlot.stream && isStdoutTerminal())) flush();
}

void TextOutput::flush() {
  if (used_ == 0) return;
  size_t length = used_;
  // Emptied first so that the partner, flushing us in turn, finds nothing to write.
  used_ = 0;
  drain(buffer_, length);
}

void TextOutput::drain(const char* bytes, size_t length) {
  if (partner_ != nullptr && partner_->used_ > 0) partner_->flush();
  while (length > 0) {
    ssize_t written = ::write(fd_, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A descriptor the program inherited non-blocking is slow, not broken.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd_)) continue;
      // The reader is gone or the descriptor is bad: the bytes are dropped, the error kept.
      if (writeError_ == 0) writeError_ = errno;
      return;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
}

TextOutput& operator<<(TextOutput& out, const char* text) {
  if (text != nullptr) out.writeText(text, std::strlen(text));
  return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
  out.writeText(text.c_str(), text.size());
  return out;
}

namespace {

// Writes the decimal digits of `value` ending just before `end`; answers where they start.
char* formatDecimal(unsigned long long value, char* end) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

}  // namespace

TextOutput& operator<<(TextOutput& out, unsigned int value) {
  char digits[24];
  char* end = digits + sizeof(digits);
  char* begin = formatDecimal(value, end);
  out.writeText(begin, static_cast<size_t>(end - begin));
  return out;
}

TextOutput& operator<<(TextOutput& out, int value) {
  char digits[24];
  char* end = digits + sizeof(digits);
  // Widened before negating so that INT_MIN has a positive counterpart.
  long long wide = value;
  char* begin = formatDecimal(static_cast<unsigned long long>(wide < 0 ? -wide : wide), end);
  if (wide < 0) *--begin = '-';
  out.writeText(begin, static_cast<size_t>(end - begin));
  return out;
}

TextOutput& operator<<(TextOutput& out, char byte) {
  out.writeText(&byte, 1);
  return out;
}

TextOutput& endl(TextOutput& out) {
  out.writeText("\n", 1);
  out.endLine();
  return out;
}

}  // namespace ipcpoke
