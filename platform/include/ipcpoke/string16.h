// String16: text as UTF-16 code units, the form every name and string takes on the wire.
//
// A String16 owns its units. It is made from UTF-8 (each invalid or truncated sequence, overlong
// form, surrogate code point or value above U+10FFFF becomes one U+FFFD) or from raw units, which
// are kept exactly, unpaired surrogates included. Comparison is by code unit, so names that differ
// only in normalisation are different names.
//
// Thread-safety: a value type; concurrent reads are safe, writes need one owner.
#ifndef IPCPOKE_STRING16_H_
#define IPCPOKE_STRING16_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ipcpoke {

class String16 {
 public:
  String16() = default;
  // From zero-terminated UTF-8; a null pointer gives the empty string.
  explicit String16(const char* utf8);
  String16(const char* utf8, size_t length);
  String16(const char16_t* units, size_t length);
  explicit String16(std::u16string units) : units_(std::move(units)) {}

  // Replaces the units with a copy of `length` raw units, reusing the storage the string already
  // has, so a reader that refills one String16 allocates only when a longer string arrives.
  void assign(const char16_t* units, size_t length) { units_.assign(units, length); }

  // Number of code units, the terminator not counted.
  size_t size() const { return units_.size(); }
  bool isEmpty() const { return units_.empty(); }
  char16_t operator[](size_t i) const { return units_[i]; }
  // The units, followed by a zero unit.
  const char16_t* data() const { return units_.c_str(); }
  std::u16string_view view() const { return units_; }

  friend bool operator==(const String16& a, const String16& b) { return a.units_ == b.units_; }
  friend bool operator!=(const String16& a, const String16& b) { return a.units_ != b.units_; }
  friend bool operator<(const String16& a, const String16& b) { return a.units_ < b.units_; }

 private:
  std::u16string units_;
};

// The code point that starts at `units[*index]`, which must be in range, and moves `*index` past
// it: a surrogate pair gives one code point above U+FFFF. An unpaired surrogate is given as it
// is, so the caller decides whether to replace or to escape it.
inline char32_t nextCodePoint(std::u16string_view units, size_t* index) {
  char32_t unit = units[(*index)++];
  if (unit >= 0xD800 && unit <= 0xDBFF && *index < units.size() && units[*index] >= 0xDC00 &&
      units[*index] <= 0xDFFF) {
    return 0x10000 + ((unit - 0xD800) << 10) + (char32_t(units[(*index)++]) - 0xDC00);
  }
  return unit;
}

}  // namespace ipcpoke

#endif  // IPCPOKE_STRING16_H_
