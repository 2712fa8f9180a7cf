/*
 * Reads a process's descriptors and memory from /proc and copies its sockets through a pidfd. The
 * settled counts repeat a reading until the descriptor count equals the baseline or the attempts
 * run out, so the caller must still compare the result. With a probe, each reading is taken while
 * a just-answered connection is open, and the baseline has to include that connection.
 */
#include "support/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace ipcpoke::support {
namespace {

// Zero means the line has another key, which is how figuresOf() passes over it. "VmRSS:     3120
// kB" gives 3120: strtoul skips the blanks and stops before the unit.
size_t kilobytesAfter(const std::string& line, const std::string& key) {
  if (line.compare(0, key.size(), key) != 0) return 0;
  return std::strtoul(line.c_str() + key.size(), nullptr, 10);
}

// The descriptor numbers in /proc/PID/fd, each with where its link points.
std::vector<std::pair<int, std::string>> descriptorsOf(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  const std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(dirPath.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256];
      // readlink adds no terminator, so the string below is built from the returned length.
      ssize_t length =
          readlink((dirPath + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (length < 0) continue;
      found.emplace_back(std::atoi(entry->d_name), std::string(target, size_t(length)));
    }
    closedir(dir);
  }
  return found;
}

}  // namespace

std::vector<UniqueFd> copiesOfSocketsOf(pid_t pid, bool* allowed) {
  std::vector<UniqueFd> copies;
  *allowed = false;
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return copies;
  for (const auto& [number, target] : descriptorsOf(pid)) {
    if (target.compare(0, 7, "socket:") != 0) continue;
    UniqueFd copy(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), number, 0)));
    if (!copy.valid()) {
      // These two errors are taken as a refusal for the whole process: copies already taken are
      // closed on return and *allowed stays false. Other errors cost only the one descriptor.
      if (errno == EPERM || errno == ENOSYS) return {};
      continue;  // closed meanwhile
    }
    copies.push_back(std::move(copy));
  }
  *allowed = true;
  return copies;
}

// An epoll entry lives as long as the open file behind it, so a copy held elsewhere, such as one
// from copiesOfSocketsOf(), can keep it after `pid` closes its number. With 4 and 6 open and epoll
// 4 watching 6 and 9, the answer is 9. A number that has been reused counts as open.
std::vector<int> watchedButClosedOf(pid_t pid) {
  std::set<int> open;
  std::vector<int> epolls;
  for (const auto& [number, target] : descriptorsOf(pid)) {
    open.insert(number);
    if (target == "anon_inode:[eventpoll]") epolls.push_back(number);
  }
  std::vector<int> stale;
  for (int epoll : epolls) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(epoll));
    // One line per watched descriptor: "tfd:        6 events:       19 data: ..."
    for (std::string line; std::getline(info, line);) {
      std::istringstream words(line);
      std::string key;
      int number = -1;
      if (words >> key >> number && key == "tfd:" && open.count(number) == 0) {
        stale.push_back(number);
      }
    }
  }
  return stale;
}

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

ProcessFigures settledFiguresOf(pid_t pid, size_t baseline, const QuietProbe& probe) {
  ProcessFigures figures = quietFiguresOf(pid, probe);
  // 2000 waits of 10 ms bound this at about 20 s plus the probes. An unanswered probe reports 0
  // descriptors, which misses any nonzero baseline and so is retried.
  for (int attempt = 0; attempt < 2000 && figures.descriptors != baseline; ++attempt) {
    usleep(10000);
    figures = quietFiguresOf(pid, probe);
  }
  return figures;
}

ProcessFigures settledFiguresOf(pid_t pid, size_t baseline) {
  ProcessFigures figures = figuresOf(pid);
  for (int attempt = 0; attempt < 20000 && figures.descriptors != baseline; ++attempt) {
    usleep(1000);
    figures = figuresOf(pid);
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

bool raiseDescriptorLimit(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Nothing is changed on refusal. With a soft limit of 1024 and a hard one of 4096, wanting 2000
  // sets the soft limit to 2000, wanting 5000 answers false, and wanting 512 leaves 1024.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return true;
}

}  // namespace ipcpoke::support
