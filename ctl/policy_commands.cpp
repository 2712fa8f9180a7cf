// `ipcpokectl reload` and `ipcpokectl policy [NAME]`: the manager's policy and activation files.
#include "ctl.h"
#include "ctl_text.h"

namespace ipcpoke::ctl {
namespace {

// The manager's text, line by line, each made safe for a terminal as every text from it is.
std::string linesText(const String16& text) {
  std::u16string_view units = text.view();
  std::string out;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = units.find(u'\n', start);
    if (end == std::u16string_view::npos) end = units.size();
    out += displayText(String16(units.data() + start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

int runReload(const Options& options) {
  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  if (!connectOrReport(&session, options.socketPath, timeoutMs)) return EXIT_NO_MANAGER;
  String16 errors;
  status_t status = session.reload(&errors, timeoutMs);
  if (status == OK) return EXIT_OK;
  if (status == BAD_VALUE) {
    // Each error is a FILE:LINE: message line of its own; the manager kept its previous files.
    writeOut(linesText(errors));
    flushOut();
    reportError("the manager kept its previous policy and activation files");
    return EXIT_ERROR;
  }
  if (status == PERMISSION_DENIED) {
    reportError("only root and the manager's own uid may reload it");
    return EXIT_ERROR;
  }
  reportError("cannot reload the manager at " + options.socketPath + ": " + statusName(status));
  return status == TIMED_OUT || status == DEAD_OBJECT ? EXIT_NO_MANAGER : EXIT_ERROR;
}

int runPolicy(const Options& options) {
  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  if (!connectOrReport(&session, options.socketPath, timeoutMs)) return EXIT_NO_MANAGER;
  String16 name;
  bool named = !options.operands.empty();
  if (named) name = String16(options.operands[0].c_str());
  String16 text;
  status_t status = session.queryPolicy(named ? &name : nullptr, &text, timeoutMs);
  if (status == BAD_VALUE) {
    reportError("not a name a service could register: '" + options.operands[0] + "'");
    return EXIT_ERROR;
  }
  if (status != OK) {
    reportError("cannot ask the manager at " + options.socketPath + ": " + statusName(status));
    return status == TIMED_OUT || status == DEAD_OBJECT ? EXIT_NO_MANAGER : EXIT_ERROR;
  }
  if (!writeOut(linesText(text)) || !flushOut()) return EXIT_ERROR;
  return EXIT_OK;
}

}  // namespace ipcpoke::ctl
