// The activation file format: what a file gives a service, and a table of files refused with
// their FILE:LINE.
#include "manager/activation_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace ipcpoke {
namespace {

TEST(ActivationFileTest, AFileGivesItsNamesProgramAndUser) {
  ServiceCatalog catalog;
  std::string error;
  ASSERT_TRUE(catalog.addFile("w.service",
                              "# weather\n[Service]\nNames = org.w.A  org.w.B\n"
                              "Exec = /usr/bin/w --say \"two words\" -q\nUser = 0\nGroup = 5\n",
                              &error))
      << error;
  const ActivatableService* service = catalog.find(u"org.w.B");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file, "w.service");
  EXPECT_EQ(service->exec, (std::vector<std::string>{"/usr/bin/w", "--say", "two words", "-q"}));
  EXPECT_EQ(service->uid, 0u);
  EXPECT_EQ(service->gid, 5u);
  EXPECT_EQ(catalog.find(u"org.w"), nullptr);
  ASSERT_TRUE(catalog.addFile("u.service", "[Service]\nNames = org.u\nSystemdUnit = u.service\n",
                              &error));
  EXPECT_EQ(catalog.find(u"org.u")->systemdUnit, "u.service");
  EXPECT_EQ(catalog.find(u"org.u")->uid, geteuid());  // no User: the manager's own
}

TEST(ActivationFileTest, AFileWithAnErrorIsRefusedWithItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Names = a\n", "f.service:1: a key before [Service]"},
      {"[Unit]\n", "f.service:1: the only section is [Service]"},
      {"[Service]\nNames = a\n", "f.service:2: neither Exec nor SystemdUnit"},
      {"[Service]\nExec = /bin/x\n", "f.service:2: no Names"},
      {"[Service]\nNames = a\nExec = bin/x\n",
       "f.service:3: Exec must start with an absolute path"},
      {"[Service]\nNames = a\nExec = /bin/x \"y\n", "f.service:3: a quote is not closed"},
      {"[Service]\nNames = a\nExec = /bin/x\nSystemdUnit = x.service\n",
       "f.service:3: Exec and SystemdUnit exclude each other"},
      {"[Service]\nNames = a\nExec = /bin/x\nUser = no-such-user-here\n",
       "f.service:4: no such user 'no-such-user-here'"},
      {"[Service]\nNames = a\nExec = /bin/x\nGroup = 5\n", "f.service:4: Group needs a User"},
      // Numbers too large for an id were once cut to another uid, or to (uid_t)-1.
      {"[Service]\nNames = a\nExec = /bin/x\nUser = 9999999999\n",
       "f.service:4: '9999999999' is not a uid"},
      {"[Service]\nNames = a\nExec = /bin/x\nUser = 4294967295\n",
       "f.service:4: '4294967295' is not a uid"},
      {"[Service]\nNames = a\nExec = /bin/x\nUser = 123456789012\n",
       "f.service:4: '123456789012' is not a uid"},
      {"[Service]\nNames = a\nExec = /bin/x\nUser = 0\nGroup = 4294967296\n",
       "f.service:5: '4294967296' is not a gid"},
      {"[Service]\nNames = a\nExec = /bin/x\nExec = /bin/y\n",
       "f.service:4: 'Exec' given again; the first is at line 3"},
      {"[Service]\nNames = a\nExec = /bin/x\nRestart = yes\n",
       "f.service:4: unknown key 'Restart' (Names, Exec, User, Group, SystemdUnit are known)"},
      {"[Service]\nNames = taken\nExec = /bin/x\n", "f.service:2: taken is already started by t.service"},
      {"[Service]\nNames = a\x7f\nExec = /bin/x\n",
       "f.service:2: 'a\x7f' is not a name a service could register"},
  };
  for (const Case& c : cases) {
    ServiceCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.addFile("t.service", "[Service]\nNames = taken\nExec = /bin/t\n", &error));
    EXPECT_FALSE(catalog.addFile("f.service", c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(catalog.services().size(), 1u);
  }
}

}  // namespace
}  // namespace ipcpoke
