/*
 * Measures a process from outside through /proc: its open descriptors and its resident memory, now
 * and at peak. Counts are taken while a probe's connection is still held, so that connection is in
 * every valid count and cancels out when two are compared. Settling repeats such a measurement
 * until the count meets a baseline.
 */
#include "hostile/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ipcpoke::hostile {
namespace {

// For "VmRSS:   1234 kB", strtoul skips the blanks and stops before the unit, giving 1234; 0 means
// another key.
size_t kilobytesAfter(const std::string& line, const std::string& key) {
  if (line.compare(0, key.size(), key) != 0) return 0;
  return std::strtoul(line.c_str() + key.size(), nullptr, 10);
}

}  // namespace

// If the process is gone, neither source opens and the figures keep their initial values.
ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++figures.descriptors;
    }
    closedir(dir);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (size_t kb = kilobytesAfter(line, "VmRSS:")) figures.vmRssKb = kb;
    if (size_t kb = kilobytesAfter(line, "VmHWM:")) figures.vmHwmKb = kb;
  }
  return figures;
}

ProcessFigures quietFiguresOf(pid_t pid, const QuietProbe& probe) {
  UniqueFd connection = probe();
  ProcessFigures figures = figuresOf(pid);
  // A count taken without the round trip could still hold a connection on its way out.
  if (!connection.valid()) figures.descriptors = 0;
  return figures;
}

// Gives up after 2000 waits of 10 ms, about 20 seconds, and returns the last figures, so the
// caller must still compare them.
ProcessFigures settledFiguresOf(pid_t pid, size_t baseline, const QuietProbe& probe) {
  ProcessFigures figures = quietFiguresOf(pid, probe);
  for (int attempt = 0; attempt < 2000 && figures.descriptors != baseline; ++attempt) {
    usleep(10000);
    figures = quietFiguresOf(pid, probe);
  }
  return figures;
}

std::string describeChange(const ProcessFigures& before, const ProcessFigures& after) {
  auto change = [](size_t from, size_t to) {
    return std::to_string(from) + " -> " + std::to_string(to);
  };
  return "descriptors " + change(before.descriptors, after.descriptors) + ", VmRSS " +
         change(before.vmRssKb, after.vmRssKb) + " kB, VmHWM " +
         change(before.vmHwmKb, after.vmHwmKb) + " kB";
}

// Moves only the soft limit, and never down: wanting 2256 with soft 1024 and hard 4096 sets 2256.
// Children forked later inherit it.
bool raiseDescriptorLimit(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return true;
}

}  // namespace ipcpoke::hostile
