/*
 * Exercises the registry through its public methods: name validation, uniqueness, ordering,
 * paging, removal by connection and the limit per connection. Each test builds its own registry,
 * and listAll gathers a whole listing by accepting every name visited.
 */
#include "manager/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipcpoke/service_manager.h"

namespace ipcpoke {
namespace {

// Far above the number of names added to one connection here, so the limit plays no part where
// this is passed.
constexpr size_t NO_LIMIT = MAX_NAME_UNITS * 1000;

std::vector<std::u16string> listAll(const Registry& registry) {
  std::vector<std::u16string> names;
  registry.visitNamesAfter(u"", true, [&](const std::u16string& name) {
    names.push_back(name);
    return true;
  });
  return names;
}

TEST(RegistryTest, ValidatesNames) {
  struct Case {
    std::u16string name;
    status_t expected;
  };
  const Case cases[] = {
      {u"echo", OK},
      {u"a", OK},
      {u"with space and ~", OK},
      {u"\u00e9t\u00e9 \u4e2d\U0001F600", OK},
      {std::u16string(1, char16_t(0xD800)), OK},  // unpaired surrogates are plain units
      {std::u16string(1, char16_t(0xFFFF)), OK},
      {std::u16string(MAX_NAME_UNITS, u'x'), OK},
      {u"", BAD_VALUE},
      {std::u16string(MAX_NAME_UNITS + 1, u'x'), BAD_VALUE},
      {std::u16string(u"nul\0inside", 10), BAD_VALUE},
      {u"tab\there", BAD_VALUE},
      {u"line\n", BAD_VALUE},
      {std::u16string(1, char16_t(0x1F)), BAD_VALUE},
      {u"del\x7F", BAD_VALUE},
      {u"c1\u0080", BAD_VALUE},
      {u"csi\u009b", BAD_VALUE},
      {u"\u009f", BAD_VALUE},
      {u"\u00a0 \x7e", OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Registry::validateName(c.name), c.expected) << c.name.size() << " units";
    // A fresh registry for each case lets the count show that a refused name leaves nothing
    // behind.
    Registry registry;
    EXPECT_EQ(registry.addName(c.name, 1, 0, NO_LIMIT), c.expected);
    EXPECT_EQ(registry.nameCount(), c.expected == OK ? 1u : 0u);
  }
}

TEST(RegistryTest, RefusesATakenNameFromAnyConnection) {
  Registry registry;
  ASSERT_EQ(registry.addName(u"echo", 1, 7, NO_LIMIT), OK);
  EXPECT_EQ(registry.addName(u"echo", 2, 8, NO_LIMIT), ALREADY_EXISTS);
  // The owner is refused as well, so registering again cannot replace the object id; the lookup
  // below still finds 7, not 9.
  EXPECT_EQ(registry.addName(u"echo", 1, 9, NO_LIMIT), ALREADY_EXISTS);
  EXPECT_EQ(registry.addName(u"Echo", 2, 8, NO_LIMIT), OK);  // exact units, no case folding
  const Registration* found = registry.findName(u"echo");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->connection, 1u);
  EXPECT_EQ(found->objectId, 7u);
  EXPECT_EQ(registry.findName(u"ech"), nullptr);
}

TEST(RegistryTest, SortsByUtf16Units) {
  Registry registry;
  // U+1F600 is stored as the surrogates D83D DE00, so it sorts before U+FFFF although its code
  // point is larger.
  const std::u16string inOrder[] = {
      u"A",  u"Z",      u"a",          u"a b",
      u"ab", u"\u00e9", u"\U0001F600", std::u16string(1, char16_t(0xFFFF)),
  };
  // Adding in reverse order shows that the listing follows the keys and not the order of
  // insertion.
  for (size_t i = std::size(inOrder); i-- > 0;) {
    ASSERT_EQ(registry.addName(inOrder[i], i, 0, NO_LIMIT), OK);
  }
  EXPECT_EQ(listAll(registry), std::vector<std::u16string>(std::begin(inOrder), std::end(inOrder)));
}

TEST(RegistryTest, PagesAcrossTheBoundary) {
  Registry registry;
  std::vector<std::u16string> all;
  for (int i = 0; i < 100; ++i) {
    std::u16string name = u"svc-" + std::u16string(1, char16_t(u'0' + i / 10)) +
                          std::u16string(1, char16_t(u'0' + i % 10));
    all.push_back(name);
    ASSERT_EQ(registry.addName(name, 1, 0, NO_LIMIT), OK);
  }
  // The sizes cover a single name per page, pages that divide 100 evenly or leave a remainder, and
  // pages one below, equal to and one above the whole count.
  for (size_t pageSize : {1, 7, 10, 99, 100, 101}) {
    std::vector<std::u16string> seen;
    std::u16string after;
    bool fromStart = true;
    bool more = true;
    while (more) {
      size_t taken = 0;
      more = registry.visitNamesAfter(after, fromStart, [&](const std::u16string& name) {
        // Refusing the name after a full page is what makes the walk report that more are left.
        // With size 7, fourteen pages give 98 names and the fifteenth gives the last 2. With size
        // 10, the tenth page reaches the end without a refusal, so no empty page follows.
        if (taken == pageSize) return false;
        ++taken;
        seen.push_back(name);
        return true;
      });
      ASSERT_FALSE(seen.empty());
      // The last name taken becomes the exclusive start of the next page, so nothing is repeated
      // or skipped.
      after = seen.back();
      fromStart = false;
      EXPECT_EQ(more, seen.size() < all.size()) << "page size " << pageSize;
    }
    EXPECT_EQ(seen, all) << "page size " << pageSize;
  }
  // A name that is not registered still places the page.
  std::vector<std::u16string> tail;
  // The text sorts after svc-97, which is its prefix, and before svc-98, so the walk begins at
  // svc-98.
  registry.visitNamesAfter(u"svc-97x", false, [&](const std::u16string& name) {
    tail.push_back(name);
    return true;
  });
  EXPECT_EQ(tail, (std::vector<std::u16string>{u"svc-98", u"svc-99"}));
}

TEST(RegistryTest, RemovesEveryNameOfAConnection) {
  Registry registry;
  for (int i = 0; i < 50; ++i) {
    std::u16string name = u"n" + std::u16string(i + 1, u'x');
    ASSERT_EQ(registry.addName(name, 1 + i % 3, 0, NO_LIMIT), OK);
  }
  // Connection 2 gets the names where i % 3 is 1, that is i = 1, 4, up to 49, which makes 17 and
  // leaves 33 of the 50 for the others. The name nxx, added again below, comes from i = 1 and so
  // was among those removed.
  EXPECT_EQ(registry.namesOf(2), 17u);
  registry.removeConnection(2);
  EXPECT_EQ(registry.namesOf(2), 0u);
  EXPECT_EQ(registry.nameCount(), 33u);
  for (const std::u16string& name : listAll(registry)) {
    EXPECT_NE(registry.findName(name)->connection, 2u);
  }
  // A removed name is free again.
  EXPECT_EQ(registry.addName(u"nxx", 4, 0, NO_LIMIT), OK);
  registry.removeConnection(99);  // unknown connection: nothing happens
  EXPECT_EQ(registry.nameCount(), 34u);
}

TEST(RegistryTest, LimitsNamesPerConnection) {
  Registry registry;
  ASSERT_EQ(registry.addName(u"a", 1, 0, 2), OK);
  ASSERT_EQ(registry.addName(u"b", 1, 0, 2), OK);
  EXPECT_EQ(registry.addName(u"c", 1, 0, 2), LIMIT_REACHED);
  // The connection is already full, yet the answer is ALREADY_EXISTS because addName looks for the
  // name before it counts.
  EXPECT_EQ(registry.addName(u"a", 1, 0, 2), ALREADY_EXISTS);
  EXPECT_EQ(registry.addName(u"c", 2, 0, 2), OK);
  // A limit of 0 refuses even the first name, and the connection must still count as holding none.
  EXPECT_EQ(registry.addName(u"d", 3, 0, 0), LIMIT_REACHED);
  EXPECT_EQ(registry.namesOf(3), 0u);
}

}  // namespace
}  // namespace ipcpoke
