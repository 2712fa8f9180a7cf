// Which policy and activation files the manager trusts: a table of changes to a small tree of one
// policy and one activation directory, each with the errors loading it must give, and none for
// the tree as made, a symlink to what passes, and a system directory that is absent.
#include "manager/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/scratch_directory.h"

namespace ipcpoke {
namespace {

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// "$P" and "$S" in `text` stand for the policy and the service directory.
std::string expand(std::string text, const std::string& policy, const std::string& services) {
  for (size_t at; (at = text.find("$P")) != std::string::npos;) text.replace(at, 2, policy);
  for (size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, services);
  return text;
}

TEST(ConfigFilesTest, RefusesWhatAnotherUserCouldHaveWrittenAndANamedDirectoryThatIsMissing) {
  const std::string POLICY = "[a]\nlookup = everyone\n";
  const std::string SERVICE = "[Service]\nNames = a\nExec = /bin/true\n";
  const std::string WRITABLE = ": writable by other users; refusing to read it\n";
  const std::string NOBODYS =
      ": owned by uid 65534, not by this user or root; refusing to read it\n";
  // Each change gets the tree's root, the policy directory and the service directory.
  using Change = std::function<void(const std::string&, const std::string&, const std::string&)>;
  struct Case {
    const char* what;
    bool needsRoot;  // to give a file to another uid
    Change change;
    std::string errors;
  };
  const Case cases[] = {
      {"as made", false, [](auto&, auto&, auto&) {}, ""},
      {"service directory 0777", false, [](auto&, auto&, auto& s) { chmod(s.c_str(), 0777); },
       "$S" + WRITABLE},
      {"sticky service directory", false, [](auto&, auto&, auto& s) { chmod(s.c_str(), 01777); },
       "$S" + WRITABLE},
      {"policy directory 0775", false, [](auto&, auto& p, auto&) { chmod(p.c_str(), 0775); },
       "$P" + WRITABLE},
      {"both files writable", false,
       [](auto&, auto& p, auto& s) {
         chmod((p + "/a.conf").c_str(), 0666);
         chmod((s + "/a.service").c_str(), 0620);
       },
       "$P/a.conf" + WRITABLE + "$S/a.service" + WRITABLE},
      {"policy file of another uid", true,
       [](auto&, auto& p, auto&) { chown((p + "/a.conf").c_str(), 65534, 65534); },
       "$P/a.conf" + NOBODYS},
      {"service directory of another uid", true,
       [](auto&, auto&, auto& s) { chown(s.c_str(), 65534, 65534); }, "$S" + NOBODYS},
      {"symlink to a trusted file", false,
       [&](auto& root, auto&, auto& s) {
         writeFile(root + "/elsewhere.service", SERVICE, 0644);
         unlink((s + "/a.service").c_str());
         symlink((root + "/elsewhere.service").c_str(), (s + "/a.service").c_str());
       },
       ""},
      {"symlink to a writable file", false,
       [&](auto& root, auto&, auto& s) {
         writeFile(root + "/elsewhere.service", SERVICE, 0666);
         unlink((s + "/a.service").c_str());
         symlink((root + "/elsewhere.service").c_str(), (s + "/a.service").c_str());
       },
       "$S/a.service" + WRITABLE},
      {"symlink to a writable directory", false,
       [&](auto& root, auto& p, auto&) {
         mkdir((root + "/open").c_str(), 0777);
         chmod((root + "/open").c_str(), 0777);
         unlink((p + "/a.conf").c_str());
         rmdir(p.c_str());
         symlink((root + "/open").c_str(), p.c_str());
       },
       "$P" + WRITABLE},
      {"named service directory missing", false,
       [](auto&, auto&, auto& s) {
         unlink((s + "/a.service").c_str());
         rmdir(s.c_str());
       },
       "$S: no such directory\n"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    support::ScratchDirectory tree("config-files");
    ASSERT_FALSE(tree.path().empty());
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    const std::string p = tree.path() + "/policy.d";
    const std::string s = tree.path() + "/services";
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    writeFile(p + "/a.conf", POLICY, 0644);
    writeFile(s + "/a.service", SERVICE, 0644);
    c.change(tree.path(), p, s);
    ConfigDirectories directories;
    // A system directory may be absent; the ones named on the command line must not.
    directories.policy = {{tree.path() + "/absent"}, {p, true}};
    directories.services = {{s, true}};
    ManagerConfig config;
    std::string errors;
    bool loaded = loadManagerConfig(directories, &config, &errors);
    EXPECT_EQ(errors, expand(c.errors, p, s)) << c.what;
    EXPECT_EQ(loaded, c.errors.empty()) << c.what;
    if (loaded) {
      EXPECT_EQ(config.policyFiles, 1u) << c.what;
      EXPECT_NE(config.services.find(u"a"), nullptr) << c.what;
    }
  }
}

}  // namespace
}  // namespace ipcpoke
