// ipcpokectl's commands, in the order --help shows them. Each is named here once: main() runs the
// one the command line names, the command line refuses any other and says which take --json, and
// --help prints their lines in this order. The shell completions keep their own list of the
// names, which the completion test checks against --help.
#ifndef IPCPOKE_CTL_COMMAND_TABLE_H_
#define IPCPOKE_CTL_COMMAND_TABLE_H_

#include <span>
#include <string>

#include "ctl.h"

namespace ipcpoke::ctl {

struct Command {
  const char* name;
  int (*run)(const Options& options);
  bool takesJson;
  // Its lines under "Commands:" in --help, each ending in a line feed.
  const char* help;
};

std::span<const Command> commands();

// The command called `name`, or null when there is none.
const Command* findCommand(const std::string& name);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_COMMAND_TABLE_H_
