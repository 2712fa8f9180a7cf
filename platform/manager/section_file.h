// The line format the manager's configuration files share: `[section]` headers, `key = value`
// lines, and blank lines and `#` comments between them. What a section or a key means is the
// caller's; this only walks the lines, so both kinds of file count lines and trim alike.
//
// Thread-safety: a SectionFileReader is a cursor over text its owner keeps alive; one thread.
#ifndef IPCPOKE_MANAGER_SECTION_FILE_H_
#define IPCPOKE_MANAGER_SECTION_FILE_H_

#include <cstddef>
#include <string_view>

namespace ipcpoke {

// `text` without leading and trailing spaces, tabs and carriage returns.
std::string_view trimSpace(std::string_view text);

class SectionFileReader {
 public:
  // Reads `text`, which must outlive the reader.
  explicit SectionFileReader(std::string_view text) : text_(text) {}

  // Moves to the next line that is neither blank nor a comment; false past the last line.
  bool next();
  // The current line's number from 1; past the end, the number of lines the text has.
  size_t lineNumber() const { return lineNumber_; }
  // The current line, trimmed.
  std::string_view line() const { return line_; }
  // Whether the current line opens a section (starts with '[').
  bool isSection() const { return line_.front() == '['; }
  // Splits the current line at its first '=' into the trimmed key and value; false without one.
  bool keyValue(std::string_view* key, std::string_view* value) const;

 private:
  std::string_view text_;
  size_t start_ = 0;
  size_t lineNumber_ = 0;
  std::string_view line_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_SECTION_FILE_H_
