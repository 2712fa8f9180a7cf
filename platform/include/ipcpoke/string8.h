// String8: 8-bit text for display, usually UTF-8.
//
// A String8 owns its bytes and always keeps a terminating zero after them, so c_str() can be handed
// to C functions. It may hold zero bytes inside; size() counts them.
//
// Thread-safety: a value type; concurrent reads are safe, writes need one owner.
#ifndef IPCPOKE_STRING8_H_
#define IPCPOKE_STRING8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ipcpoke {

class String16;

class String8 {
 public:
  String8() = default;
  explicit String8(const char* text) : bytes_(text ? text : "") {}
  String8(const char* text, size_t length) : bytes_(text, length) {}

  // UTF-8 of the units; an unpaired surrogate becomes U+FFFD and a zero unit stays a zero byte.
  static String8 fromUtf16(const String16& text);

  void append(const char* text);
  void append(const char* text, size_t length);
  void append(const String8& text) { bytes_.append(text.bytes_); }
  void append(char byte) { bytes_.push_back(byte); }
  // Appends the UTF-8 encoding of one code point; surrogates and values above U+10FFFF give U+FFFD.
  void appendCodePoint(char32_t codePoint);

  const char* c_str() const { return bytes_.c_str(); }
  size_t size() const { return bytes_.size(); }
  bool isEmpty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }

  friend bool operator==(const String8& a, const String8& b) { return a.bytes_ == b.bytes_; }
  friend bool operator!=(const String8& a, const String8& b) { return a.bytes_ != b.bytes_; }

 private:
  std::string bytes_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_STRING8_H_
