// The shared line format: which lines a reader stops at, their numbers, and how a line splits.
#include "manager/section_file.h"

#include <gtest/gtest.h>

#include <string>

namespace ipcpoke {
namespace {

// Each line the reader stops at as "N:S:line" for a section, "N:K:key|value" for a key line and
// "N:?:line" for one without '=', then "end N".
std::string walk(std::string_view text) {
  SectionFileReader reader(text);
  std::string seen;
  while (reader.next()) {
    std::string_view key;
    std::string_view value;
    seen += std::to_string(reader.lineNumber());
    if (reader.isSection()) {
      seen += ":S:" + std::string(reader.line());
    } else if (reader.keyValue(&key, &value)) {
      seen += ":K:" + std::string(key) + "|" + std::string(value);
    } else {
      seen += ":?:" + std::string(reader.line());
    }
    seen += " ";
  }
  return seen + "end " + std::to_string(reader.lineNumber());
}

TEST(SectionFileTest, StopsAtSectionsAndKeysWithTheirLineNumbers) {
  struct Case {
    const char* text;
    const char* seen;
  };
  const Case cases[] = {
      {"", "end 0"},
      {"\n", "end 1"},
      {"# only\n\n  \t\r\n", "end 3"},
      {"[a]\nk = v\n", "1:S:[a] 2:K:k|v end 2"},
      {"[a]\nk = v", "1:S:[a] 2:K:k|v end 2"},
      // Comments and blank lines count; a comment only starts a line.
      {"# c\n\n [a] \r\n\tk=v # not a comment\r\n# c\n",
       "3:S:[a] 4:K:k|v # not a comment end 5"},
      {"k = a = b\n", "1:K:k|a = b end 1"},
      {"k =\n= v\n", "1:K:k| 2:K:|v end 2"},
      {"no equals\n[unclosed\n", "1:?:no equals 2:S:[unclosed end 2"},
      {"\r\n\r\nk\t=\tv\r\n", "3:K:k|v end 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.text), c.seen) << c.text;
}

TEST(SectionFileTest, TrimsSpacesTabsAndCarriageReturnsOnly) {
  EXPECT_EQ(trimSpace(" \t\ra b\r\t "), "a b");
  EXPECT_EQ(trimSpace(" \t\r"), "");
  EXPECT_EQ(trimSpace("\va\n"), "\va\n");
}

}  // namespace
}  // namespace ipcpoke
