// The manager's policy files with real users: uids made with setpriv register and look up names
// as their policy says, the manager's log names the rule that refused them, and a reload with a
// broken file keeps the policy in force.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/text_file.h"

namespace ipcpoke::harness {
namespace {

const char* const CTL = IPCPOKE_CTL_BINARY;
const char* const SETPRIV = "/usr/bin/setpriv";

// The words that run a program as `uid`, with `gid` and the supplementary `groups`.
std::vector<std::string> asUser(unsigned uid, unsigned gid, const std::string& groups = "") {
  return {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access(SETPRIV, X_OK) != 0) {
      GTEST_SKIP() << "needs root and setpriv to act as other users";
    }
    ASSERT_EQ(chmod(system_.directory().c_str(), 0755), 0);
    policyDir_ = system_.directory() + "/policy";
    ASSERT_EQ(mkdir(policyDir_.c_str(), 0755), 0);
  }

  ::testing::AssertionResult startManager() {
    return system_.startManager(true, {"--policy-dir", policyDir_});
  }

  // Runs ipcpoke-fixture as another user to register `name`: a refused registration ends it
  // with its error, a granted one leaves it serving until the test ends.
  ProcessResult registerAs(const std::vector<std::string>& user, const std::string& name) {
    SpawnRequest request;
    request.path = SETPRIV;
    request.args = user;
    request.args.insert(request.args.end(), {fixtureBinary(), "--service", name + "=test.I"});
    request.env = system_.environment();
    request.capture = Capture::LOG_FILE;
    request.logPath = system_.directory() + "/fixture-" + std::to_string(hosts_.size()) + ".log";
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(request, &error);
    EXPECT_NE(child, nullptr) << error;
    if (!child) return ProcessResult();
    // A granted name shows up; a refused one ends the fixture. Whichever comes first says: the
    // manager answers the WAIT the moment the name is registered.
    ProcessResult result;
    while (child->running()) {
      if (system_.runProgram(CTL, {"wait", name, "--timeout", "0.1"}).status == 0) {
        result.exited = true;
        result.status = 0;
        hosts_.push_back(std::move(child));
        return result;
      }
    }
    result = child->finish(RUN_DEADLINE_MS);
    std::ifstream in(request.logPath);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }

  ProcessResult runAs(const std::vector<std::string>& user, const std::string& program,
                      std::vector<std::string> args) {
    std::vector<std::string> words = user;
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return system_.runProgram(SETPRIV, words);
  }

  PrivateSystem system_;
  std::string policyDir_;
  std::vector<std::unique_ptr<ChildProcess>> hosts_;
};

TEST_F(PolicyTest, AUidRegistersWhatItsRuleGrantsAndTheMoreSpecificSectionDecides) {
  const std::string file = policyDir_ + "/50-test.conf";
  writeFile(file,
            "[org.test.*]\n"
            "register = user:65534\n"
            "\n"
            "[org.test.Exact]\n"
            "register = user:65533\n");
  ASSERT_TRUE(startManager());
  struct Case {
    unsigned uid;
    const char* name;
    const char* decidedBy;  // null for granted
  };
  const Case cases[] = {
      {65534, "org.test.A", nullptr},
      {65534, "org.test.Exact", ":5"},
      {65533, "org.test.Exact", nullptr},
      {65533, "org.test.B", ":2"},
      {65533, "org.other", "built-in rule"},
  };
  for (const Case& c : cases) {
    ProcessResult got = registerAs(asUser(c.uid, c.uid), c.name);
    if (got.status == 126 || got.status == 127) GTEST_SKIP() << "the build is closed to others";
    if (c.decidedBy == nullptr) {
      EXPECT_EQ(got.status, 0) << c.uid << " " << c.name << ": " << got.err;
      continue;
    }
    EXPECT_NE(got.status, 0) << c.uid << " " << c.name;
    EXPECT_NE(got.err.find("PERMISSION_DENIED"), std::string::npos) << got.err;
    std::string rule = c.decidedBy[0] == ':' ? file + c.decidedBy : c.decidedBy;
    EXPECT_NE(system_.logs().find("refused to register " + std::string(c.name) + " for uid " +
                                  std::to_string(c.uid)),
              std::string::npos);
    EXPECT_NE(system_.logs().find("decided by " + rule), std::string::npos) << rule;
  }
  ProcessResult policy = system_.runProgram(CTL, {"policy", "org.test.Exact"});
  EXPECT_EQ(policy.status, 0);
  EXPECT_NE(policy.out.find("register: user:0 user:65533  (" + file + ":5)"), std::string::npos)
      << policy.out;
}

TEST_F(PolicyTest, ALookupIsForTheGroupTheRuleNamesAndAListingShowsOnlyWhatTheUidMayLookUp) {
  writeFile(policyDir_ + "/10-secret.conf", "[org.test.Secret]\nlookup = group:12345\n");
  ASSERT_TRUE(startManager());
  ASSERT_TRUE(system_.startFixture({"org.test.Secret=test.I", "org.test.Open=test.I"}));
  struct Case {
    std::vector<std::string> user;
    bool allowed;
  };
  const Case cases[] = {
      {asUser(65534, 65534), false},
      {asUser(65534, 65534, "12345"), true},  // a supplementary group
      {asUser(65534, 12345), true},           // the primary group
  };
  for (const Case& c : cases) {
    ProcessResult check = runAs(c.user, toolBinary(), {"check", "org.test.Secret"});
    if (check.status == 126 || check.status == 127) GTEST_SKIP() << "the build is closed to others";
    EXPECT_EQ(check.out, c.allowed ? "Service org.test.Secret: found\n" : "") << check.err;
    if (!c.allowed) {
      EXPECT_NE(check.err.find("PERMISSION_DENIED"), std::string::npos) << check.err;
    }
    ProcessResult names = runAs(c.user, CTL, {"names"});
    EXPECT_EQ(names.out, c.allowed ? "org.test.Open\norg.test.Secret\n" : "org.test.Open\n");
    // Nor may a wait tell that the name is there.
    ProcessResult wait = runAs(c.user, CTL, {"wait", "org.test.Secret", "--timeout", "60"});
    EXPECT_EQ(wait.status, c.allowed ? 0 : 10) << wait.err;
  }
  EXPECT_NE(system_.logs().find("refused a lookup of org.test.Secret for uid 65534"),
            std::string::npos);
  EXPECT_NE(system_.logs().find("decided by " + policyDir_ + "/10-secret.conf:2"),
            std::string::npos);
}

// A listing leaves out a hidden name, and the wait for it to go once took that for gone: it spun
// against the refusal until the time-out and then exited 0. However long it may wait, it is told
// at once that the name is not this uid's to know.
TEST_F(PolicyTest, AWaitForAHiddenNameToGoIsRefusedNotAnsweredGone) {
  writeFile(policyDir_ + "/10-secret.conf", "[org.test.Secret]\nlookup = group:12345\n");
  ASSERT_TRUE(startManager());
  ASSERT_TRUE(system_.startFixture({"org.test.Secret=test.I"}));
  const std::vector<std::string> timeouts[] = {{}, {"--timeout", "60"}, {"--timeout", "0"}};
  for (const std::vector<std::string>& timeout : timeouts) {
    std::vector<std::string> args = {"wait", "--gone", "org.test.Absent", "org.test.Secret"};
    args.insert(args.end(), timeout.begin(), timeout.end());
    ProcessResult wait = runAs(asUser(65534, 65534), CTL, args);
    if (wait.status == 126 || wait.status == 127) GTEST_SKIP() << "the build is closed to others";
    EXPECT_EQ(wait.err,
              "ipcpokectl: the manager's policy does not let this user look up every NAME\n")
        << (timeout.empty() ? "for ever" : timeout.back());
    EXPECT_EQ(wait.status, 10) << (timeout.empty() ? "for ever" : timeout.back());
  }
}

TEST_F(PolicyTest, AReloadWithABrokenFileKeepsTheWholePolicyAndANameNowRefusedStays) {
  const std::string file = policyDir_ + "/50-test.conf";
  writeFile(file, "[org.test.A]\nregister = user:65534\n");
  ASSERT_TRUE(startManager());
  writeFile(policyDir_ + "/60-broken.conf", "[org.test.B]\nregister = user:65534\nlookup = us:x\n");
  ProcessResult reload = system_.runProgram(CTL, {"reload"});
  EXPECT_EQ(reload.status, 10);
  EXPECT_EQ(reload.out, policyDir_ + "/60-broken.conf:3: 'us:x' is not user:NAME, group:NAME, "
                                     "everyone or nobody\n");
  ProcessResult got = registerAs(asUser(65534, 65534), "org.test.A");
  if (got.status == 126 || got.status == 127) GTEST_SKIP() << "the build is closed to others";
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(registerAs(asUser(65534, 65534), "org.test.B").status, 0);

  // Mended, and the grant taken away: the name held keeps its registration.
  writeFile(policyDir_ + "/60-broken.conf", "[org.test.B]\nregister = user:65534\n");
  writeFile(file, "[org.test.A]\nregister = nobody\n");
  ASSERT_EQ(kill(system_.manager()->pid(), SIGHUP), 0);
  EXPECT_EQ(system_.runProgram(CTL, {"wait", "org.test.A", "--timeout", "5"}).status, 0);
  ProcessResult policy;
  for (int i = 0; i < 1000; ++i) {
    policy = system_.runProgram(CTL, {"policy", "org.test.A"});
    if (policy.out.find("register: user:0 nobody") != std::string::npos) break;
  }
  EXPECT_NE(policy.out.find("register: user:0 nobody  (" + file + ":2)"), std::string::npos);
  EXPECT_EQ(system_.runProgram(CTL, {"names"}).out, "org.test.A\n");
  EXPECT_NE(system_.logs().find("org.test.A of uid 65534"), std::string::npos);
  EXPECT_NE(system_.logs().find("stays registered until its connection ends"), std::string::npos);
  EXPECT_EQ(registerAs(asUser(65534, 65534), "org.test.B").status, 0);
}

}  // namespace
}  // namespace ipcpoke::harness
