#include "support/process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "transport/monotonic_clock.h"

namespace ipcpoke::support {
namespace {

struct ThreadLook {
  char state = '?';
  std::string runTime;  // the first field of schedstat: nanoseconds spent on a CPU
};

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Every thread of `pid` with its state and run time; false when the process is gone.
bool lookAt(pid_t pid, std::map<std::string, ThreadLook>* threads) {
  threads->clear();
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(base.c_str());
  if (tasks == nullptr) return false;
  while (dirent* entry = readdir(tasks)) {
    std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    // The state follows the command name, which is in parentheses and may hold anything.
    std::string stat = firstLine(base + "/" + tid + "/stat");
    size_t close = stat.rfind(')');
    std::string schedstat = firstLine(base + "/" + tid + "/schedstat");
    if (close == std::string::npos || close + 2 >= stat.size() || schedstat.empty()) continue;
    ThreadLook look;
    look.state = stat[close + 2];
    look.runTime = schedstat.substr(0, schedstat.find(' '));
    (*threads)[tid] = look;
  }
  closedir(tasks);
  return !threads->empty();
}

bool allAsleep(const std::map<std::string, ThreadLook>& threads) {
  for (const auto& [tid, look] : threads) {
    if (look.state != 'S') return false;
  }
  return true;
}

bool sameRuns(const std::map<std::string, ThreadLook>& a,
              const std::map<std::string, ThreadLook>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [tid, look] : a) {
    auto other = b.find(tid);
    if (other == b.end() || other->second.runTime != look.runTime) return false;
  }
  return true;
}

}  // namespace

bool waitUntilIdle(pid_t pid, const std::string& command, int64_t boundMs) {
  std::string commPath = "/proc/" + std::to_string(pid) + "/comm";
  std::map<std::string, ThreadLook> before;
  std::map<std::string, ThreadLook> after;
  for (int64_t deadline = monotonicMs() + boundMs; monotonicMs() < deadline; usleep(1000)) {
    if (!lookAt(pid, &before)) return false;
    if (!command.empty() && firstLine(commPath) != command) continue;
    if (!allAsleep(before)) continue;
    if (!lookAt(pid, &after)) return false;
    if (allAsleep(after) && sameRuns(before, after)) return true;
  }
  return false;
}

}  // namespace ipcpoke::support
