// `ipcpokectl names` and `ipcpokectl list`: the registered names, alone from one LIST, or with the
// interface each service reports and the process that holds it.
#include <unistd.h>

#include <algorithm>

#include "ctl.h"
#include "ctl_text.h"

namespace ipcpoke::ctl {
namespace {

// A failed listing: a manager that stopped answering is a lost manager.
int reportListingFailure(const Options& options, status_t status) {
  reportError("cannot list the names at " + options.socketPath + ": " +
              std::string(statusName(status)));
  return status == TIMED_OUT || status == DEAD_OBJECT || status == NOT_CONNECTED
             ? EXIT_NO_MANAGER
             : EXIT_ERROR;
}

// One line of the listing, its cells already converted for display and "-" standing for a value
// that is not known.
struct Row {
  std::string name;
  std::string interface;
  std::string pid;
  std::string uid;
  std::string command;
};

std::string alignedTable(const std::vector<Row>& rows) {
  const Row header = {"NAME", "INTERFACE", "PID", "UID", "COMMAND"};
  // Four widths for five columns: the command comes last and is not padded, so a long one widens
  // nothing.
  size_t widths[4] = {0, 0, 0, 0};
  auto measure = [&](const Row& row) {
    widths[0] = std::max(widths[0], displayWidth(row.name));
    widths[1] = std::max(widths[1], displayWidth(row.interface));
    widths[2] = std::max(widths[2], displayWidth(row.pid));
    widths[3] = std::max(widths[3], displayWidth(row.uid));
  };
  // The header counts too, so a column is at least as wide as its title: a PID of "7" is padded to
  // three.
  measure(header);
  for (const Row& row : rows) measure(row);
  std::string text;
  auto cell = [&](const std::string& value, size_t width, bool right) {
    // The subtraction is unsigned and would wrap if a value were wider than its column; it cannot,
    // because every row emitted was measured first. Widths are in display columns, not bytes.
    std::string pad(width - displayWidth(value), ' ');
    text += right ? pad + value : value + pad;
    text += "  ";
  };
  auto emit = [&](const Row& row) {
    cell(row.name, widths[0], false);
    cell(row.interface, widths[1], false);
    cell(row.pid, widths[2], true);
    cell(row.uid, widths[3], true);
    text += row.command;
    text += "\n";
  };
  emit(header);
  for (const Row& row : rows) emit(row);
  return text;
}

}  // namespace

int runNames(const Options& options) {
  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  if (!connectOrReport(&session, options.socketPath, timeoutMs)) return EXIT_NO_MANAGER;
  Vector<String16> names;
  status_t status = session.listNames(&names, timeoutMs);
  if (status != OK) return reportListingFailure(options, status);
  // An empty listing writes nothing and still ends in EXIT_OK.
  std::string text;
  for (const String16& name : names) {
    text += displayText(name);
    text += "\n";
  }
  if (!writeOut(text) || !flushOut()) return EXIT_ERROR;
  return EXIT_OK;
}

int runList(const Options& options) {
  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  if (!connectOrReport(&session, options.socketPath, timeoutMs)) return EXIT_NO_MANAGER;
  std::vector<ServiceOwner> owners;
  status_t status = session.listOwners(&owners, timeoutMs);
  if (status != OK) return reportListingFailure(options, status);
  // Names that could be started are listed, never looked up: listing starts nothing.
  std::vector<std::string> startable;
  // Stays empty without the option, so the loop that fills `startable` then does nothing.
  Vector<String16> activatable;
  if (options.activatable) {
    status = session.listActivatable(&activatable, timeoutMs);
    if (status != OK) return reportListingFailure(options, status);
  }
  // Everything needed from this session has been copied into `owners` and `activatable`; the
  // interface queries below are given the socket path instead.
  session.close();
  for (const String16& name : activatable) {
    // Names are compared as received, before any conversion for display, so a name already
    // registered is listed once, with its owner.
    bool registered = std::any_of(owners.begin(), owners.end(),
                                  [&](const ServiceOwner& owner) { return owner.name == name; });
    // Converted here to its final form. In JSON that includes the quotes, so the output code below
    // must append it without quoting it again.
    if (!registered) startable.push_back(options.json ? jsonString(name) : displayText(name));
  }

  // Both lists follow the order of `owners`, and the answers are read back by the same index:
  // interfaces[i] and answered[i] belong to owners[i]. Skipping or sorting an entry in just one of
  // them would give a service another's interface.
  Vector<String16> names;
  std::vector<int32_t> processes;
  names.reserve(owners.size());
  processes.reserve(owners.size());
  for (const ServiceOwner& owner : owners) {
    names.add(owner.name);
    processes.push_back(owner.pid);
  }
  Vector<String16> interfaces;
  std::vector<bool> answered;
  queryInterfaceNames(options.socketPath.c_str(), names, processes, timeoutMs, &interfaces,
                      &answered);

  std::string text;
  if (options.json) {
    text = "[";
    for (size_t i = 0; i < owners.size(); ++i) {
      const ServiceOwner& owner = owners[i];
      text += i == 0 ? "\n  " : ",\n  ";
      text += "{\"name\": " + jsonString(owner.name);
      // A service that did not answer gives null, which stays distinct from an empty name, "".
      text += ", \"interface\": " + (answered[i] ? jsonString(interfaces[i]) : "null");
      text += ", \"pid\": " + std::to_string(owner.pid);
      text += ", \"uid\": " + std::to_string(owner.uid);
      text += ", \"command\": " + jsonString(commandText(owner.command)) + "}";
    }
    for (size_t i = 0; i < startable.size(); ++i) {
      // The first startable name goes without a comma only when no owner precedes it: after two
      // owners it is the third element and needs one.
      text += owners.empty() && i == 0 ? "\n  " : ",\n  ";
      text += "{\"name\": " + startable[i] +
              ", \"interface\": null, \"pid\": null, \"uid\": null, \"command\": null, "
              "\"activatable\": true}";
    }
    // With no entries this closes the bracket at once, giving "[]"; otherwise the bracket goes on
    // a line of its own.
    text += owners.empty() && startable.empty() ? "]\n" : "\n]\n";
  } else {
    std::vector<Row> rows;
    rows.reserve(owners.size());
    for (size_t i = 0; i < owners.size(); ++i) {
      const ServiceOwner& owner = owners[i];
      rows.push_back({displayText(owner.name), answered[i] ? displayText(interfaces[i]) : "-",
                      std::to_string(owner.pid), std::to_string(owner.uid),
                      displayText(commandText(owner.command))});
    }
    for (const std::string& name : startable) rows.push_back({name, "-", "-", "-", "(activatable)"});
    // A terminal gets the header and padded columns; a pipe or file gets bare tab-separated rows,
    // so with no rows it gets nothing, while a terminal still shows the header.
    if (isatty(STDOUT_FILENO)) {
      text = alignedTable(rows);
    } else {
      for (const Row& row : rows) {
        text += row.name + "\t" + row.interface + "\t" + row.pid + "\t" + row.uid + "\t" +
                row.command + "\n";
      }
    }
  }
  if (!writeOut(text) || !flushOut()) return EXIT_ERROR;
  return EXIT_OK;
}

}  // namespace ipcpoke::ctl
