// ctl-bench: what ipcpokectl promises in time, measured against a private manager.
//
//  - wait: how long after a registration is answered `ipcpokectl wait NAME` exits, the waiter
//    started beforehand and held by the manager (target: within 100 ms).
//  - completion: one Tab on `ipcpoke check ` and on a prefix, through the bash completion script,
//    with 20,002 names registered (target: within 0.3 s), and `ipcpokectl names` alone.
//
// Prints one line per figure, tab-separated: JOB FIGURE SPREAD RATIO TARGET VERDICT, the rows of
// scripts/bench.sh's table. `--quick` makes a small smoke run. Nothing here judges a build: a
// figure that misses its target is reported, and only a part that cannot run fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipcpoke/manager_session.h"
#include "ipcpoke/service.h"
#include "private_manager.h"

extern char** environ;

namespace ipcpoke::bench {
namespace {

class Nothing : public Service {
 public:
  Nothing() : Service(String16("bench.INothing")) {}
  status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    return UNKNOWN_TRANSACTION;
  }
};

double nowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Output of a command, read whole.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct Figures {
  double median = 0;
  double low = 0;
  double high = 0;
};

Figures figuresOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Figures figures;
  if (samples.empty()) return figures;
  figures.median = samples[samples.size() / 2];
  figures.low = samples[samples.size() / 10];
  figures.high = samples[samples.size() - 1 - samples.size() / 10];
  return figures;
}

void printRow(const std::string& job, const Figures& figures, double limitMs) {
  double spread = figures.median > 0 ? 100 * (figures.high - figures.low) / figures.median : 0;
  std::printf("%s\t%.1f ms\t%.1f%%\t\t<= %.0f ms\t%s\n", job.c_str(), figures.median, spread,
              limitMs, figures.high <= limitMs ? "meets" : "short");
}

bool connectionsReach(const std::string& socket, uint32_t wanted) {
  for (int i = 0; i < 20000; ++i) {
    ManagerSession session;
    ManagerStatus status;
    // This probe is one connection of the count.
    if (session.connect(socket.c_str(), 1000) == ManagerReach::REACHED &&
        session.queryStatus(&status, 1000) == OK && status.connections >= wanted + 1) {
      return true;
    }
    usleep(200);
  }
  return false;
}

int run(bool quick) {
  std::string error;
  support::ManagerProcess manager;
  if (!startPrivateManager(&manager, &error)) {
    std::fprintf(stderr, "ctl-bench: %s\n", error.c_str());
    return 1;
  }
  const std::string socket = manager.socketPath();
  ServiceHost host;
  sp<Service> nothing(new Nothing());

  // wait: the time from a registration's answer to the waiter's exit.
  std::vector<double> waits;
  int rounds = quick ? 5 : 50;
  for (int i = 0; i < rounds; ++i) {
    std::string name = "wait-" + std::to_string(i);
    pid_t waiter = spawn({IPCPOKE_CTL_PATH, "wait", name, "--timeout", "20"}, true);
    // The host's connection, once it has one, and the waiter's.
    if (waiter < 0 || !connectionsReach(socket, i == 0 ? 1 : 2)) {
      std::fprintf(stderr, "ctl-bench: the waiter did not reach the manager\n");
      return 1;
    }
    if (host.addService(String16(name.c_str()), nothing) != OK) {
      std::fprintf(stderr, "ctl-bench: cannot register %s\n", name.c_str());
      return 1;
    }
    double registered = nowMs();
    if (reap(waiter) != 0) {
      std::fprintf(stderr, "ctl-bench: ipcpokectl wait failed\n");
      return 1;
    }
    waits.push_back(nowMs() - registered);
  }
  printRow("ipcpokectl wait: exit after the registration", figuresOf(waits), 100);

  // completion at 20,002 names (the waits' names included).
  size_t total = quick ? 2002 : 20002;
  Vector<String16> names;
  for (size_t i = waits.size(); i < total; ++i) {
    names.add(String16(("echo-" + std::to_string(i)).c_str()));
  }
  size_t failed = 0;
  status_t registered = host.addServices(names, nothing, &failed);
  if (registered != OK) {
    std::fprintf(stderr, "ctl-bench: cannot register the names (%s at the %zu-th)\n",
                 statusName(registered), failed);
    return 1;
  }
  std::string count = std::to_string(total);
  std::vector<double> listing;
  int repeats = quick ? 3 : 20;
  for (int i = 0; i < repeats; ++i) {
    double started = nowMs();
    if (reap(spawn({IPCPOKE_CTL_PATH, "names"}, true)) != 0) return 1;
    listing.push_back(nowMs() - started);
  }
  printRow("ipcpokectl names at " + count + " names", figuresOf(listing), 300);
  struct Tab {
    const char* what;
    const char* line;
  };
  const Tab tabs[] = {{"every name", "check "}, {"a prefix", "check echo-1999"}};
  for (const Tab& tab : tabs) {
    std::vector<double> samples;
    std::string script =
        "source '" IPCPOKE_COMPLETION_SCRIPT "'; "
        "COMP_LINE='" IPCPOKE_TOOL_PATH " " + std::string(tab.line) + "'; "
        "COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$COMP_LINE\"; "
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
        "start=$EPOCHREALTIME; _ipcpoke ipcpoke; end=$EPOCHREALTIME; "
        "echo \"${#COMPREPLY[@]} $start $end\"";
    for (int i = 0; i < repeats; ++i) {
      // The script reaches bash through the environment, so no shell quotes it again.
      setenv("IPCPOKE_BENCH_SCRIPT", script.c_str(), 1);
      std::string out = capture("bash -c \"$IPCPOKE_BENCH_SCRIPT\"");
      size_t candidates = 0;
      double start = 0, end = 0;
      if (std::sscanf(out.c_str(), "%zu %lf %lf", &candidates, &start, &end) != 3 ||
          candidates == 0) {
        std::fprintf(stderr, "ctl-bench: completion gave no candidates: %s\n", out.c_str());
        return 1;
      }
      samples.push_back((end - start) * 1000);
    }
    printRow(std::string("bash completion of ") + tab.what + " at " + count + " names",
             figuresOf(samples), 300);
  }
  return 0;
}

}  // namespace
}  // namespace ipcpoke::bench

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  return ipcpoke::bench::run(quick);
}
