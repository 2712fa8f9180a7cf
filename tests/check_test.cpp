// `ipcpoke check`: whether a name is registered, against real services on a private manager.
#include <gtest/gtest.h>

#include <string>

#include "harness/private_system.h"
#include "harness/tool_case.h"

namespace ipcpoke::harness {
namespace {

ToolCase found(const std::vector<std::string>& args) {
  return {args, "Service " + args.at(1) + ": found\n", "", 0};
}

ToolCase notFound(const std::vector<std::string>& args) {
  return {args, "Service " + args.at(1) + ": not found\n", "", 0};
}

TEST(CheckTest, FoundAndNotFound) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder"}));
  ASSERT_TRUE(system.startFixture({"caf\xc3\xa9=test.ICafe", "broken=test.IBroken:query-fails"}));
  expectToolCases(
      system,
      {
          {{"check"}, USAGE, "ipcpoke: No service specified for check\n", 10},
          found({"check", "echo"}),
          found({"check", "adder"}),
          found({"check", "echo", "extra", "words"}),
          found({"check", "echo", "-h"}),
          found({"check", "caf\xc3\xa9"}),
          // check only looks the name up; it never asks the service anything.
          found({"check", "broken"}),
          notFound({"check", "nosuch"}),
          notFound({"check", "nosuch", "echo"}),
          {{"check", ""}, "Service : not found\n", "", 0},
          notFound({"check", "Echo"}),
          notFound({"check", "echo "}),
          notFound({"check", "-h"}),
          // Names are exact UTF-16: the decomposed spelling of the same word is another name.
          notFound({"check", "cafe\xcc\x81"}),
          // The name is printed as typed, even bytes that are not UTF-8.
          notFound({"check", "echo\xff"}),
          notFound({"check", std::string(1025, 'e')}),
      });
}

TEST(CheckTest, ManagerWithoutServices) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  expectToolCases(system, {notFound({"check", "echo"})});
}

}  // namespace
}  // namespace ipcpoke::harness
