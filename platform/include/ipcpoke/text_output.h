// TextOutput: a buffered byte stream onto a file descriptor, and the two process streams.
//
// aout writes to standard output and aerr to standard error. Bytes are written unchanged; nothing
// is translated. Both streams buffer, and they keep program order between them: before one stream
// writes to its descriptor it first flushes whatever the other holds, so `2>&1` shows the text in
// the order the program produced it. aerr flushes at every endl; aout flushes when its buffer
// fills, at every endl when standard output is a terminal, when aerr writes, on flush(), and at
// normal process exit. A write error (a full device, a bad descriptor) drops the bytes and is
// kept for writeError(); it never raises SIGPIPE past what the descriptor itself does and never
// throws. A descriptor that would block is waited for, so no bytes are lost to it.
//
// Thread-safety: none. The streams belong to the program's one thread.
#ifndef IPCPOKE_TEXT_OUTPUT_H_
#define IPCPOKE_TEXT_OUTPUT_H_

#include <cstddef>
#include <cstdint>

namespace ipcpoke {

class String8;

class TextOutput {
 public:
  static constexpr size_t BUFFER_SIZE = 8192;

  // The stream does not own fd and never closes it.
  explicit TextOutput(int fd, bool flushEachLine);
  ~TextOutput();
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  void writeText(const char* text, size_t length);
  // Called by endl after the line feed is buffered.
  void endLine();
  void flush();
  // The errno of the first write to the descriptor that failed, or 0 while every write has gone
  // through. A program checks it after its last flush() to know its output arrived whole.
  int writeError() const { return writeError_; }

  // Ties two streams so that each flushes the other before writing to its descriptor.
  void setPartner(TextOutput* partner) { partner_ = partner; }

 private:
  void drain(const char* bytes, size_t length);

  int fd_;
  bool flushEachLine_;
  TextOutput* partner_ = nullptr;
  size_t used_ = 0;
  int writeError_ = 0;
  char buffer_[BUFFER_SIZE];
};

extern TextOutput& aout;
extern TextOutput& aerr;

TextOutput& operator<<(TextOutput& out, const char* text);
TextOutput& operator<<(TextOutput& out, const String8& text);
TextOutput& operator<<(TextOutput& out, unsigned int value);
TextOutput& operator<<(TextOutput& out, int value);
TextOutput& operator<<(TextOutput& out, char byte);
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
  return manipulator(out);
}

// Writes "\n".
TextOutput& endl(TextOutput& out);

}  // namespace ipcpoke

#endif  // IPCPOKE_TEXT_OUTPUT_H_
