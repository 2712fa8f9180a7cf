// The tool's entry: option scanning, command dispatch, the usage text and the exit statuses, run
// as the real binary against a real private manager.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "harness/private_system.h"
#include "harness/tool_case.h"

namespace ipcpoke::harness {
namespace {

// Each case gives the tool's arguments and the exact output and exit status it must produce. The
// tests go through three states of the manager socket: a live manager with no services, no socket
// file, and a socket file nobody listens on. With a live manager, help and bad options end with
// status 0 and an unknown command with 10, the usage text going to standard output each time. In
// the other two states the message below and status 20 replace all of that.
const std::string NO_MANAGER = "ipcpoke: Unable to get default service manager!\n";
const std::string NO_SERVICES = "Found 0 services:\n";

TEST(EntryTest, OptionsAndCommandWords) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  // Scanning stops at the first word that is not an option, so "list -h" lists, while "-h list"
  // prints the usage and never lists. After "--" even "-h" is a command word, and an unknown one;
  // a lone "-" and an empty argument are command words too. Each bad letter gets its own message
  // but the usage appears once, as "-xy" shows. Command words must match exactly, in case and in
  // length.
  expectToolCases(
      system,
      {
          {{}, USAGE, "", 0},
          {{"-h"}, USAGE, "", 0},
          {{"-?"}, USAGE, "", 0},
          {{"-h", "list"}, USAGE, "", 0},
          {{"-h", "check"}, USAGE, "", 0},
          {{"-h", "-?"}, USAGE, "", 0},
          {{"-x"}, USAGE, "ipcpoke: invalid option -- 'x'\n", 0},
          {{"-x", "list"}, USAGE, "ipcpoke: invalid option -- 'x'\n", 0},
          {{"-hx"}, USAGE, "ipcpoke: invalid option -- 'x'\n", 0},
          {{"-xy"}, USAGE, "ipcpoke: invalid option -- 'x'\nipcpoke: invalid option -- 'y'\n", 0},
          {{"--"}, USAGE, "", 0},
          {{"--", "list"}, NO_SERVICES, "", 0},
          {{"--", "-h"}, USAGE, "ipcpoke: Unknown command -h\n", 10},
          {{"list", "-h"}, NO_SERVICES, "", 0},
          {{"list", "--", "-x"}, NO_SERVICES, "", 0},
          {{"LIST"}, USAGE, "ipcpoke: Unknown command LIST\n", 10},
          {{"lists"}, USAGE, "ipcpoke: Unknown command lists\n", 10},
          {{"Check", "echo"}, USAGE, "ipcpoke: Unknown command Check\n", 10},
          {{"cal"}, USAGE, "ipcpoke: Unknown command cal\n", 10},
          {{"help"}, USAGE, "ipcpoke: Unknown command help\n", 10},
          {{"-"}, USAGE, "ipcpoke: Unknown command -\n", 10},
          {{""}, USAGE, "ipcpoke: Unknown command \n", 10},
          {{"list x", "y"}, USAGE, "ipcpoke: Unknown command list x\n", 10},
          {{"caf\xc3\xa9"}, USAGE, "ipcpoke: Unknown command caf\xc3\xa9\n", 10},
      });
}

TEST(EntryTest, BothStreamsInOnePipeKeepProgramOrder) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  // Cases that capture the two streams apart cannot tell which was written first; here the error
  // must come before the usage text.
  expectCombinedCases(
      system, {
                  {{"-x"}, "ipcpoke: invalid option -- 'x'\n" + std::string(USAGE), 0},
                  {{"LIST"}, "ipcpoke: Unknown command LIST\n" + std::string(USAGE), 10},
                  {{"check"}, "ipcpoke: No service specified for check\n" + std::string(USAGE), 10},
                  {{"call"}, "ipcpoke: No service specified for call\n" + std::string(USAGE), 10},
              });
}

// Without a reachable manager nothing else is looked at: not the options, not the command.
TEST(EntryTest, NoReachableManagerGivesOnlyItsMessage) {
  PrivateSystem system;  // no manager started: the socket does not exist
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"-h"},
      {"-?"},
      {"-x"},
      {"LIST"},
      {"list"},
      {"check"},
      {"check", "echo"},
      {"call", "echo", "1", "i32", "5"},
  };
  for (const std::vector<std::string>& args : commands) {
    expectToolCases(system, {{args, "", NO_MANAGER, 20}});
  }
  // Through one pipe, the message must be the whole output, with no complaint about -x before or
  // after it.
  expectCombinedCases(system, {{{"-x"}, NO_MANAGER, 20}});
}

// A socket file left behind by a manager that is gone refuses connections; that is no manager.
TEST(EntryTest, StaleSocketFileIsNoManager) {
  PrivateSystem system;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  system.socketPath().copy(address.sun_path, sizeof address.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. As listen is
  // never called, the path exists but a connection to it is refused, unlike the previous test,
  // where the path is absent.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  expectToolCases(system, {
                              {{"-h"}, "", NO_MANAGER, 20},
                              {{"list"}, "", NO_MANAGER, 20},
                          });
}

}  // namespace
}  // namespace ipcpoke::harness
