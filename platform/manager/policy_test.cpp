// The policy file format and the rule that picks a section and a key: a table of files that must
// be refused with their FILE:LINE, and a table of decisions.
#include "manager/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace ipcpoke {
namespace {

// No policy file in these tests names this uid, so a grant to it can come only from the built-in
// register rule.
constexpr uid_t MANAGER_UID = 1000;

// Each bad file is added on top of a good one, so a case checks both the message and that the
// earlier rules survive the refusal.
TEST(PolicyTest, AFileWithAnErrorIsRefusedWithItsLineAndChangesNothing) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"register = everyone\n", "f.conf:1: a key before the first [section]"},
      {"# c\n[a.b\n", "f.conf:2: a section header ends with ']'"},
      {"[a.*.b]\n", "f.conf:1: '*' may only end a section's name"},
      {"[a\x01]\n", "f.conf:1: 'a\x01' is not a name a service could register"},
      {"[a]\nregister everyone\n", "f.conf:2: expected 'key = value' or '[NAME]'"},
      {"[a]\nown = everyone\n", "f.conf:2: unknown key 'own' (register and lookup are known)"},
      {"[a]\nlookup = everyone\n\nlookup = nobody\n",
       "f.conf:4: 'lookup' given again; the first is at line 2"},
      {"[a]\nlookup =\n", "f.conf:2: no value: say nobody to allow no one but root"},
      {"[a]\nlookup = everyone user:0\n", "f.conf:2: everyone and nobody stand alone"},
      {"[a]\nlookup = user:no-such-user-here\n", "f.conf:2: no such user 'no-such-user-here'"},
      {"[a]\nlookup = group:no-such-group-here\n", "f.conf:2: no such group 'no-such-group-here'"},
      {"[a]\nlookup = user:4294967295\n", "f.conf:2: no such user '4294967295'"},
      {"[a]\nlookup = staff\n",
       "f.conf:2: 'staff' is not user:NAME, group:NAME, everyone or nobody"},
  };
  for (const Case& c : cases) {
    Policy policy;
    ASSERT_TRUE(policy.addFile("g.conf", "[a]\nregister = user:7\n", nullptr));
    std::string error;
    EXPECT_FALSE(policy.addFile("f.conf", c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    // The earlier file's rule is still the one in force.
    PolicySubject seven{7, 7, nullptr};
    // The place is compared rather than the answer, because it tells the outcomes apart: a Policy
    // emptied by the failed file would say "built-in rule", and one that had taken a rule from it
    // would name f.conf.
    EXPECT_EQ(policy.decide(u"a", PolicyAction::REGISTER, seven, MANAGER_UID).where, "g.conf:2");
  }
}

// The sections overlap on purpose: org.example.a matches [org.*], [org.example.*] and [*], so a
// wrong choice of section shows up as a wrong line in the result.
TEST(PolicyTest, TheExactSectionThenTheLongestPrefixDecidesAndAMissingKeyIsTheBuiltInRule) {
  Policy policy;
  std::string error;
  ASSERT_TRUE(policy.addFile("10.conf",
                             "[org.*]\n"                     // 1
                             "register = user:10\n"          // 2
                             "[org.example.*]\n"             // 3
                             "register = group:20 user:11\n" // 4
                             "[org.example.Weather]\n"       // 5
                             "lookup = group:30\n"           // 6
                             "[*]\n"                         // 7
                             "lookup = nobody\n",            // 8
                             &error))
      << error;
  // A later file replaces the keys it gives, and only those.
  ASSERT_TRUE(policy.addFile("20.conf", "[org.*]\nregister = user:12\n", &error)) << error;
  struct Case {
    std::u16string name;
    PolicyAction action;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool allowed;
    const char* where;
  };
  const PolicyAction R = PolicyAction::REGISTER;
  const PolicyAction L = PolicyAction::LOOKUP;
  // The prefix keeps its last dot, so org.exampleX does not match [org.example.*] and falls to
  // [org.*]. The later file has replaced that register rule with user:12, hence uid 10 is refused
  // by 20.conf:2. net.a matches only [*], which has no register key, so the built-in rule refuses
  // uid 10.
  const Case cases[] = {
      {u"org.a", R, 12, 0, {}, true, "20.conf:2"},
      {u"org.a", R, 10, 0, {}, false, "20.conf:2"},
      {u"org.example.a", R, 12, 0, {}, false, "10.conf:4"},
      {u"org.example.a", R, 11, 0, {}, true, "10.conf:4"},
      {u"org.example.a", R, 5, 20, {}, true, "10.conf:4"},
      {u"org.example.a", R, 5, 1, {3, 20}, true, "10.conf:4"},
      // The longest prefix applies whole: its missing lookup key is the built-in rule, not [*]'s.
      {u"org.example.a", L, 5, 1, {}, true, "built-in rule"},
      // The exact section has no register key: the built-in rule, not the prefix's.
      {u"org.example.Weather", R, 11, 0, {}, false, "built-in rule"},
      {u"org.example.Weather", R, MANAGER_UID, 0, {}, true, "built-in rule"},
      {u"org.example.Weather", L, 5, 30, {}, true, "10.conf:6"},
      {u"org.example.Weather", L, 5, 31, {}, false, "10.conf:6"},
      {u"org.example.Weather", L, 0, 0, {}, true, "built-in rule (root)"},
      {u"org.exampleX", R, 10, 0, {}, false, "20.conf:2"},
      {u"net.a", R, 10, 0, {}, false, "built-in rule"},
      {u"net.a", L, 10, 0, {}, false, "10.conf:8"},
  };
  for (const Case& c : cases) {
    std::vector<gid_t> groups = c.groups;
    // The supplementary groups come through a callback, apart from the gid, so the row with gid 1
    // and groups 3 and 20 passes only if the callback is asked.
    PolicySubject subject{c.uid, c.gid, [groups]() { return groups; }};
    PolicyDecision decision = policy.decide(c.name, c.action, subject, MANAGER_UID);
    // Narrowing each unit to a char is enough here, since the names in the table are ASCII and the
    // label only goes into failure messages.
    std::string label(c.name.begin(), c.name.end());
    EXPECT_EQ(decision.allowed, c.allowed) << label << " uid " << c.uid;
    EXPECT_EQ(decision.where, c.where) << label << " uid " << c.uid;
  }
  // Two sections of 10.conf give a lookup key; merging 20.conf, which gives only a register key,
  // must not clear the flag.
  EXPECT_TRUE(policy.limitsLookups());
}

}  // namespace
}  // namespace ipcpoke
