#include "command_table.h"

namespace ipcpoke::ctl {
namespace {

const Command COMMANDS[] = {
    {"status", runStatus, false,
     "  status                 the socket, whether the manager answers, and its pid, uid,\n"
     "                         uptime, connections, names and limits\n"},
    {"names", runNames, false,
     "  names                  every registered name, one per line\n"},
    {"list", runList, true,
     "  list [--json] [--activatable]\n"
     "                         every name with its interface, and its owner's pid, uid and\n"
     "                         command; with --activatable also the names an activation\n"
     "                         file could start, marked as such (listing starts nothing)\n"},
    {"wait", runWait, false,
     "  wait NAME... [--timeout SECONDS]\n"
     "                         return once every NAME is registered\n"
     "  wait --gone NAME... [--timeout SECONDS]\n"
     "                         return once no NAME is registered\n"},
    {"reload", runReload, false,
     "  reload                 have the manager read its policy and activation files again\n"
     "                         (root and the manager's own uid only); errors as FILE:LINE\n"},
    {"policy", runPolicy, false,
     "  policy [NAME]          the effective policy, or for NAME who may register and look it\n"
     "                         up and which file and line decided\n"},
    {"monitor", runMonitor, true,
     "  monitor [--json]       show the manager's events as they happen (root and the\n"
     "                         manager's own uid only); stops on SIGINT or SIGTERM\n"
     "  monitor --calls [NAME...] [--json] [--snaplen BYTES]\n"
     "                         the events and every call of the NAMEd services (all\n"
     "                         without NAME): time, service, code, caller, sizes, status\n"
     "                         and duration; for a described service the method, its\n"
     "                         arguments and its results\n"},
    {"introspect", runIntrospect, true,
     "  introspect NAME [--json]\n"
     "                         the interface NAME's service publishes: each method with\n"
     "                         its code, arguments, results and documentation\n"},
    {"call", runCall, true,
     "  call NAME METHOD [ARG...] [--json]\n"
     "                         call a described method by name or code, one word per\n"
     "                         argument, and print its results by name\n"},
    {"capture", runCapture, false,
     "  capture [NAME...] [-w FILE] [--snaplen BYTES]\n"
     "                         the same calls with their payloads and the manager's\n"
     "                         events, as pcapng, to FILE or to a pipe\n"},
};

}  // namespace

std::span<const Command> commands() { return COMMANDS; }

const Command* findCommand(const std::string& name) {
  for (const Command& command : COMMANDS) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace ipcpoke::ctl
