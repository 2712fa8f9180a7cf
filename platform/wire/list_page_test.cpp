// A listing page: what ListPageWriter writes is what the readers take back, entry for entry;
// every truncation of a page is refused, and so is a head that makes no sense.
#include "wire/list_page.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/frame.h"
#include "wire/string16_layout.h"

namespace ipcpoke {
namespace {

// The payload of a finished page, and that page set up for reading.
std::vector<uint8_t> payloadOf(ListPageWriter&& writer, bool more, uint8_t kind) {
  std::vector<uint8_t> frame = std::move(writer).finish(kind, more);
  FrameHeader header;
  EXPECT_EQ(decodeFrameHeader(frame.data(), &header), OK);
  EXPECT_EQ(header.kind, kind);
  EXPECT_EQ(header.arg, uint32_t(OK));
  EXPECT_EQ(header.length, frame.size() - FRAME_HEADER_SIZE);
  return std::vector<uint8_t>(frame.begin() + FRAME_HEADER_SIZE, frame.end());
}

TEST(ListPageTest, NamesAndOwnersRoundTripWithTheirLayout) {
  ListPageWriter names;
  ASSERT_TRUE(names.addName(u"a"));
  ASSERT_TRUE(names.addName(u"bc"));
  std::vector<uint8_t> bytes = payloadOf(std::move(names), true, FRAME_LIST_REPLY);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0,
                                         2, 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
  Parcel page;
  ASSERT_EQ(page.setData(bytes.data(), bytes.size()), OK);
  bool more = false;
  int32_t count = 0;
  ASSERT_EQ(readListPageHead(page, MIN_LISTED_NAME_BYTES, &more, &count), OK);
  EXPECT_TRUE(more);
  ASSERT_EQ(count, 2);
  String16 name;
  ASSERT_EQ(readListedName(page, &name), OK);
  EXPECT_EQ(name.view(), u"a");
  ASSERT_EQ(readListedName(page, &name), OK);
  EXPECT_EQ(name.view(), u"bc");
  EXPECT_EQ(page.dataAvail(), 0u);

  ListPageWriter owners;
  ASSERT_TRUE(owners.addOwner(u"svc", 42, -1, u"host"));
  ASSERT_TRUE(owners.addOwner(u"t", 0, 1000, u""));
  bytes = payloadOf(std::move(owners), false, FRAME_LIST_OWNERS_REPLY);
  ASSERT_EQ(page.setData(bytes.data(), bytes.size()), OK);
  ASSERT_EQ(readListPageHead(page, MIN_OWNER_BYTES, &more, &count), OK);
  EXPECT_FALSE(more);
  ASSERT_EQ(count, 2);
  OwnerEntry owner;
  ASSERT_EQ(readOwnerEntry(page, &owner), OK);
  EXPECT_EQ(owner.name.view(), u"svc");
  EXPECT_EQ(owner.pid, 42);
  EXPECT_EQ(owner.uid, 0xffffffffu);
  EXPECT_EQ(owner.command.view(), u"host");
  ASSERT_EQ(readOwnerEntry(page, &owner), OK);
  EXPECT_EQ(owner.uid, 1000u);
  EXPECT_EQ(owner.command.view(), u"");
  EXPECT_EQ(page.dataAvail(), 0u);
}

// Reads a whole page of `count` owners, as the pager does.
status_t readOwnersPage(const uint8_t* data, size_t size) {
  Parcel page;
  if (page.setData(data, size) != OK) return NO_MEMORY;
  bool more = false;
  int32_t count = 0;
  status_t status = readListPageHead(page, MIN_OWNER_BYTES, &more, &count);
  for (int32_t i = 0; status == OK && i < count; ++i) {
    OwnerEntry owner;
    status = readOwnerEntry(page, &owner);
  }
  return status;
}

TEST(ListPageTest, EveryTruncationOfAPageIsRefused) {
  ListPageWriter owners;
  ASSERT_TRUE(owners.addOwner(u"svc", 42, 7, u"host"));
  ASSERT_TRUE(owners.addOwner(u"t", 0, 1000, u"x"));
  std::vector<uint8_t> bytes = payloadOf(std::move(owners), false, FRAME_LIST_OWNERS_REPLY);
  ASSERT_EQ(readOwnersPage(bytes.data(), bytes.size()), OK);
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_EQ(readOwnersPage(bytes.data(), size), PROTOCOL_ERROR) << size;
  }
}

TEST(ListPageTest, AHeadThatMakesNoSenseIsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    status_t expected;
  };
  const Case cases[] = {
      {"an empty last page", {0, 0, 0, 0, 0, 0, 0, 0}, OK},
      {"a more word of 2", {2, 0, 0, 0, 0, 0, 0, 0}, PROTOCOL_ERROR},
      {"a negative count", {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, PROTOCOL_ERROR},
      {"more names than bytes for them", {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       PROTOCOL_ERROR},
      {"the count missing", {0, 0, 0, 0}, PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    Parcel page;
    ASSERT_EQ(page.setData(c.bytes.data(), c.bytes.size()), OK);
    bool more = true;
    int32_t count = -1;
    EXPECT_EQ(readListPageHead(page, MIN_LISTED_NAME_BYTES, &more, &count), c.expected) << c.what;
  }
}

TEST(ListPageTest, APageStopsTakingEntriesAtTheReplyLimit) {
  ListPageWriter page;
  const std::u16string name(1000, u'n');
  size_t added = 0;
  while (page.addName(name)) ++added;
  std::vector<uint8_t> bytes = std::move(page).finish(FRAME_LIST_REPLY, true);
  EXPECT_EQ(added, (MAX_LIST_REPLY - 8) / encodedString16Size(name.size()));
  EXPECT_LE(bytes.size() - FRAME_HEADER_SIZE, MAX_LIST_REPLY);
}

TEST(ListPageTest, AReplyStatusTheProtocolDoesNotDefineIsAProtocolError) {
  EXPECT_EQ(listReplyStatus(0), OK);
  EXPECT_EQ(listReplyStatus(uint32_t(LIMIT_REACHED)), LIMIT_REACHED);
  EXPECT_EQ(listReplyStatus(uint32_t(-1000)), -1000);
  EXPECT_EQ(listReplyStatus(3), PROTOCOL_ERROR);
  EXPECT_EQ(listReplyStatus(0x7fffffff), PROTOCOL_ERROR);
}

}  // namespace
}  // namespace ipcpoke
