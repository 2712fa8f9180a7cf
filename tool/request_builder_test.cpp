/*
 * Runs writeArguments on lists of words and compares the parcel bytes, error text and exit state
 * with tables of cases. build runs the code under test, and bytesOf runs a case's `expected`
 * writer on a fresh Parcel, so both sides meet as raw bytes. The expected writers call Parcel
 * directly, and one intent record is also spelled out as literal bytes. Messages are caught in a
 * memory file through the stream that writeArguments takes as a parameter.
 */
#include "request_builder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ipcpoke/text_output.h"

namespace ipcpoke {
namespace {

// Captures what a TextOutput writes, through a memory file.
class CapturedOutput {
 public:
  CapturedOutput() : fd_(memfd_create("captured", 0)), out_(fd_, false) {}
  ~CapturedOutput() { close(fd_); }
  TextOutput& stream() { return out_; }
  std::string text() {
    // Flushing first puts any text the stream still holds into the file before its length is
    // measured. lseek leaves the position at the end and pread does not move it, so later writes
    // still append.
    out_.flush();
    std::string all(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    if (!all.empty()) {
      EXPECT_EQ(pread(fd_, all.data(), all.size(), 0), ssize_t(all.size()));
    }
    return all;
  }

 private:
  // Declared before `out_`, because members are initialised in this order and `out_` is built from
  // the descriptor.
  int fd_;
  TextOutput out_;
};

struct BuildResult {
  std::vector<uint8_t> bytes;
  std::string err;
  int result;
  bool wantsUsage;
  int cursor;
};

// Takes the words by value: readIntentItems writes zeros into them, so each run needs its own
// writable copies. The argv pointers stay valid because `words` is not resized once they are
// collected.
BuildResult build(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The closing null follows the argv convention and is not counted in the size passed to
  // Invocation.
  argv.push_back(nullptr);
  Invocation invocation(static_cast<int>(words.size()), argv.data());
  // These lists hold no program name or command word, so reading starts at index 0 instead of the
  // default 1.
  invocation.cursor = 0;
  Parcel request;
  CapturedOutput err;
  writeArguments(invocation, &request, err.stream());
  return {std::vector<uint8_t>(request.data(), request.data() + request.dataSize()), err.text(),
          invocation.result, invocation.wantsUsage, invocation.cursor};
}

// Gives the bytes that `write` produces in an empty parcel, copied out before that parcel is
// destroyed.
std::vector<uint8_t> bytesOf(const std::function<void(Parcel*)>& write) {
  Parcel parcel;
  write(&parcel);
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

void writeInts(Parcel* p, std::initializer_list<int32_t> values) {
  for (int32_t v : values) p->writeInt32(v);
}

constexpr char NO_ERROR[] = "";

// `err` is the whole expected message, line feed included. The exit status is the same throughout
// a table, so the loops check it instead.
struct BuildCase {
  std::vector<std::string> words;
  std::function<void(Parcel*)> expected;
  std::string err;
};

// Number parsing is as lenient as atoi: "  12xyz" gives 12 and "abc" gives 0, and neither counts
// as an error.
TEST(RequestBuilderTest, WritesEachArgumentKind) {
  const BuildCase cases[] = {
      {{}, [](Parcel*) {}, NO_ERROR},
      {{"i32", "7"}, [](Parcel* p) { p->writeInt32(7); }, NO_ERROR},
      {{"i32", "-7"}, [](Parcel* p) { p->writeInt32(-7); }, NO_ERROR},
      {{"i32", "abc"}, [](Parcel* p) { p->writeInt32(0); }, NO_ERROR},
      {{"i32", "  12xyz"}, [](Parcel* p) { p->writeInt32(12); }, NO_ERROR},
      {{"i32", "+5"}, [](Parcel* p) { p->writeInt32(5); }, NO_ERROR},
      {{"s16", "hi"}, [](Parcel* p) { p->writeString16(String16(u"hi")); }, NO_ERROR},
      {{"s16", ""}, [](Parcel* p) { p->writeString16(String16()); }, NO_ERROR},
      {{"s16", "caf\xc3\xa9"},
       [](Parcel* p) { p->writeString16(String16(u"caf\u00e9")); },
       NO_ERROR},
      {{"s16", "\xff"}, [](Parcel* p) { p->writeString16(String16(u"\ufffd")); }, NO_ERROR},
      {{"null"},
       [](Parcel* p) {
         // A null binder is expected as two zero int32 values.
         writeInts(p, {0, 0});
       },
       NO_ERROR},
      {{"i32", "1", "s16", "x", "null", "i32", "2"},
       [](Parcel* p) {
         p->writeInt32(1);
         p->writeString16(String16(u"x"));
         writeInts(p, {0, 0, 2});
       },
       NO_ERROR},
  };
  for (const BuildCase& c : cases) {
    BuildResult r = build(c.words);
    EXPECT_EQ(r.bytes, bytesOf(c.expected)) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.wantsUsage);
  }
}

// The record's layout, written out here rather than with the builder's own helpers: three texts
// (a text, or -1 for none), the launch flags, the component, an empty category count and no extras.
TEST(RequestBuilderTest, WritesIntentRecords) {
  auto text = [](Parcel* p, const char* ascii) {
    if (ascii == nullptr) {
      p->writeInt32(-1);
      return;
    }
    // Widens each char to one unit, which is right only for ASCII.
    std::u16string units(ascii, ascii + strlen(ascii));
    p->writeString16(String16(units.data(), units.size()));
  };
  auto record = [=](const char* action, const char* data, const char* type, int32_t flags,
                    const char* component) {
    // The returned writer copies `text` and the pointers, so it can run after `record` has
    // returned; the pointers refer to string literals, which outlive it.
    return [=](Parcel* p) {
      text(p, action);
      text(p, data);
      text(p, type);
      p->writeInt32(flags);
      text(p, component);
      writeInts(p, {0, -1});
    };
  };
  // One record byte for byte, so the layout above is pinned independently of Parcel.
  const std::vector<uint8_t> actionOnly = {
      0x01, 0x00, 0x00, 0x00, 'A',  0x00, 0x00, 0x00,  // "A": length, unit, NUL, padding
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // no data, no type
      0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,  // flags 0, no component
      0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,  // no categories, no extras
  };
  EXPECT_EQ(build({"intent", "action=A"}).bytes, actionOnly);
  // The record's order is fixed whatever the order of the items: "launchFlags=16" typed before
  // "data=D" is still written after it. For values, "action=a=b" keeps only a, and a later bare
  // "action" clears an earlier A.
  const BuildCase cases[] = {
      {{"intent"},
       [](Parcel* p) {
         writeInts(p, {-1, -1, -1, 0, -1, 0, -1});
       },
       NO_ERROR},
      {{"intent", "action=A", "launchFlags=16", "data=D"},
       record("A", "D", nullptr, 16, nullptr),
       NO_ERROR},
      {{"intent", "type=t", "component=c"}, record(nullptr, nullptr, "t", 0, "c"), NO_ERROR},
      {{"intent", "action=a=b"}, record("a", nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "action"}, record(nullptr, nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "action="}, record(nullptr, nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "=action"}, record(nullptr, nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "==action==X=Y"}, record("X", nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "action=A", "action=B"}, record("B", nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "action=A", "action"}, record(nullptr, nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "Action=A", "unknown=1"},
       record(nullptr, nullptr, nullptr, 0, nullptr),
       NO_ERROR},
      {{"intent", "launchFlags"}, record(nullptr, nullptr, nullptr, 0, nullptr), NO_ERROR},
      {{"intent", "launchFlags=-3x"}, record(nullptr, nullptr, nullptr, -3, nullptr), NO_ERROR},
      {{"intent", "categories=a,b", "categories"},
       record(nullptr, nullptr, nullptr, 0, nullptr),
       NO_ERROR},
      // Every word after "intent" is an item: these are keys without values.
      {{"intent", "action=A", "i32", "5", "s16", "null", "intent"},
       record("A", nullptr, nullptr, 0, nullptr),
       NO_ERROR},
      {{"i32", "9", "intent", "data=demo://x"},
       [&](Parcel* p) {
         p->writeInt32(9);
         record(nullptr, "demo://x", nullptr, 0, nullptr)(p);
       },
       NO_ERROR},
  };
  for (const BuildCase& c : cases) {
    BuildResult r = build(c.words);
    EXPECT_EQ(r.bytes, bytesOf(c.expected)) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.result, 0);
  }
}

// Words after the failing one must leave no trace: "i32 5 bogus i32 6" writes the 5 but not the 6.
TEST(RequestBuilderTest, ArgumentErrorsKeepWhatCameBefore) {
  const BuildCase cases[] = {
      {{"i32"}, [](Parcel*) {}, "ipcpoke: no integer supplied for 'i32'\n"},
      {{"s16"}, [](Parcel*) {}, "ipcpoke: no string supplied for 's16'\n"},
      {{"i32", "5", "bogus", "i32", "6"},
       [](Parcel* p) { p->writeInt32(5); },
       "ipcpoke: unknown option bogus\n"},
      {{"null", "s16"},
       [](Parcel* p) {
         writeInts(p, {0, 0});
       },
       "ipcpoke: no string supplied for 's16'\n"},
      {{"I32", "1"}, [](Parcel*) {}, "ipcpoke: unknown option I32\n"},
      {{""}, [](Parcel*) {}, "ipcpoke: unknown option \n"},
      {{"intent", "action=A", "=="},
       [](Parcel* p) {
         // The record is complete although "==" is rejected: readIntentItems stops there,
         // writeIntent runs, and only then does the argument loop report the word.
         p->writeString16(String16(u"A"));
         writeInts(p, {-1, -1, 0, -1, 0, -1});
       },
       "ipcpoke: unknown option ==\n"},
      {{"intent", "action=A", ""},
       [](Parcel* p) {
         p->writeString16(String16(u"A"));
         writeInts(p, {-1, -1, 0, -1, 0, -1});
       },
       "ipcpoke: unknown option \n"},
  };
  for (const BuildCase& c : cases) {
    BuildResult r = build(c.words);
    EXPECT_EQ(r.bytes, bytesOf(c.expected)) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
    // The literal 10 pins the exit status itself, so changing the constant's value fails here.
    EXPECT_EQ(r.result, 10);
    EXPECT_TRUE(r.wantsUsage);
  }
}

// Index 2 is "what"; a cursor still there shows that the later "i32 2" was not read.
TEST(RequestBuilderTest, UnknownWordLeavesCursorOnIt) {
  BuildResult r = build({"i32", "1", "what", "i32", "2"});
  EXPECT_EQ(r.cursor, 2);
}

}  // namespace
}  // namespace ipcpoke
