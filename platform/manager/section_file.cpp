/*
 * Walks a text through a cursor and hands out trimmed views into it, copying nothing; next() must
 * have returned true before isSection() is asked, since that reads the line's first character.
 */
#include "manager/section_file.h"

namespace ipcpoke {

std::string_view trimSpace(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool SectionFileReader::next() {
  while (start_ < text_.size()) {
    size_t end = text_.find('\n', start_);
    if (end == std::string_view::npos) end = text_.size();
    line_ = trimSpace(text_.substr(start_, end - start_));
    // Without a final newline this becomes size + 1, which still ends the loop on the next call.
    start_ = end + 1;
    ++lineNumber_;
    if (!line_.empty() && line_[0] != '#') return true;
  }
  line_ = {};
  return false;
}

bool SectionFileReader::keyValue(std::string_view* key, std::string_view* value) const {
  size_t equals = line_.find('=');
  if (equals == std::string_view::npos) return false;
  *key = trimSpace(line_.substr(0, equals));
  *value = trimSpace(line_.substr(equals + 1));
  return true;
}

}  // namespace ipcpoke
