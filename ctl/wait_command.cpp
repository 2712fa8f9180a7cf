// `ipcpokectl wait [--gone] NAME... [--timeout SECONDS]`: returns as soon as every name is
// registered, or with --gone as soon as none is.
#include <algorithm>

#include "ctl.h"
#include "ctl_text.h"

namespace ipcpoke::ctl {
namespace {

// How long the look at what is missing may take once the wait is over.
constexpr int REPORT_TIMEOUT_MS = 1000;

std::string secondsText(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof(fraction), ".%03d", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text + " s";
}

}  // namespace

int runWait(const Options& options) {
  Vector<String16> names;
  for (const std::string& operand : options.operands) names.add(String16(operand.c_str()));
  auto wait = options.gone ? waitForServicesGone : waitForServices;
  status_t status = wait(options.socketPath.c_str(), names, options.timeoutMs);
  if (status == OK) return EXIT_OK;
  if (status == PERMISSION_DENIED) {
    reportError("the manager's policy does not let this user look up every NAME");
    return EXIT_ERROR;
  }
  if (status == BAD_VALUE) {
    for (size_t i = 0; i < names.size(); ++i) {
      Vector<String16> one;
      one.add(names[i]);
      if (wait(options.socketPath.c_str(), one, 0) == BAD_VALUE) {
        reportError("not a name a service can register: '" + options.operands[i] + "'");
        break;
      }
    }
    return EXIT_ERROR;
  }
  // Timed out: say which names are still missing, or why the manager cannot tell. Names that came
  // at the last moment are there now, and then the wait has succeeded after all.
  std::string what;
  ManagerSession session;
  Vector<String16> registered;
  int lookMs = std::min(REPORT_TIMEOUT_MS, platformTimeoutMs());
  ManagerReach reach = session.connect(options.socketPath.c_str(), lookMs);
  status_t listed = reach == ManagerReach::REACHED ? session.listNames(&registered, lookMs)
                                                   : NOT_CONNECTED;
  if (listed == OK) {
    for (size_t i = 0; i < names.size(); ++i) {
      bool found = std::find_if(registered.begin(), registered.end(), [&](const String16& name) {
                     return name.view() == names[i].view();
                   }) != registered.end();
      if (found != options.gone) continue;
      if (!what.empty()) what += ' ';
      what += displayText(names[i]);
    }
    if (what.empty()) return EXIT_OK;
    what = (options.gone ? "still registered: " : "not registered: ") + what;
  } else if (reach == ManagerReach::REACHED) {
    what = "cannot reach the manager at " + options.socketPath + ": " +
           unansweredText(listed, lookMs);
  } else {
    what = "no manager answers at " + options.socketPath;
  }
  reportError("timed out after " + secondsText(options.timeoutMs) + "; " + what);
  return EXIT_ERROR;
}

}  // namespace ipcpoke::ctl
