// concurrency-bench: what a host's worker threads and a client's death watch promise, measured
// against a private manager and the real ipcpoke-demo.
//
//  - beside: echo round trips (`call echo 1 s16 hi`) on one handle, alone and while a 2 s sleeper
//    call of another client runs in the same host of 8 threads: median and 99th percentile
//    within 1.5x of alone. The same for the whole `ipcpoke call echo 1 s16 hi` process, against
//    that process alone with a host of 1 thread, as an outside check would time it.
//  - throughput: 16 clients, each with its handle, calling `sleeper 1 i32 10` in a loop against a
//    host of 8 threads (target: at least 720 calls a second), and of 1 thread beside it.
//  - death: a handle's death watch set, the demo killed with SIGKILL, and the time from the kill
//    to the callback (target: within 10 ms, the slowest of the rounds).
//
// Prints one line per figure, tab-separated: JOB FIGURE SPREAD RATIO TARGET VERDICT, the rows of
// scripts/bench.sh's table. `--quick` makes a small smoke run. A figure that misses its target is
// reported, and only a part that cannot run fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "private_manager.h"

extern char** environ;

namespace ipcpoke::bench {
namespace {

constexpr int WAIT_MS = 10000;

double nowUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

struct Demo {
  pid_t pid = -1;
};

Demo startDemo(const std::string& socket, int threads) {
  Demo demo;
  Vector<String16> names;
  names.add(String16("echo"));
  names.add(String16("sleeper"));
  // The names of a demo killed before must be gone, or the wait would find them.
  if (waitForServicesGone(socket.c_str(), names, WAIT_MS) != OK) return demo;
  std::string count = std::to_string(threads);
  const char* argv[] = {IPCPOKE_DEMO_PATH, "--threads", count.c_str(), nullptr};
  if (posix_spawn(&demo.pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    demo.pid = -1;
    return demo;
  }
  if (waitForServices(socket.c_str(), names, WAIT_MS) != OK) {
    kill(demo.pid, SIGKILL);
    waitpid(demo.pid, nullptr, 0);
    demo.pid = -1;
  }
  return demo;
}

void stopDemo(Demo* demo, int sig = SIGTERM) {
  if (demo->pid <= 0) return;
  kill(demo->pid, sig);
  waitpid(demo->pid, nullptr, 0);
  demo->pid = -1;
}

sp<IBinder> handleTo(const char* name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    sp<ServiceManager> manager = defaultServiceManager();
    sp<IBinder> binder = manager ? manager->findService(String16(name)) : nullptr;
    if (binder != nullptr) return binder;
  }
  return nullptr;
}

Parcel echoRequest() {
  Parcel request;
  request.writeInterfaceToken(String16("demo.IEcho"));
  request.writeString16(String16("hi"));
  return request;
}

Parcel sleepRequest(int32_t ms) {
  Parcel request;
  request.writeInterfaceToken(String16("demo.ISleep"));
  request.writeInt32(ms);
  return request;
}

struct Latencies {
  double median = 0;
  double p99 = 0;
  double low = 0;   // 10th percentile
  double high = 0;  // 90th percentile
  bool failed = false;
};

Latencies summary(std::vector<double> samples, bool failed) {
  Latencies figures;
  figures.failed = failed || samples.empty();
  if (samples.empty()) return figures;
  std::sort(samples.begin(), samples.end());
  figures.median = samples[samples.size() / 2];
  figures.p99 = samples[samples.size() * 99 / 100];
  figures.low = samples[samples.size() / 10];
  figures.high = samples[samples.size() - 1 - samples.size() / 10];
  return figures;
}

Latencies echoLatencies(const sp<IBinder>& echo, int calls) {
  Parcel request = echoRequest();
  std::vector<double> samples;
  samples.reserve(calls);
  bool failed = false;
  for (int i = 0; i < calls; ++i) {
    Parcel reply;
    double started = nowUs();
    if (echo->sendTransaction(1, request, &reply, 0) != OK) failed = true;
    samples.push_back(nowUs() - started);
  }
  return summary(std::move(samples), failed);
}

// The whole tool, started, run and reaped: `ipcpoke call echo 1 s16 hi`, its output discarded.
Latencies toolLatencies(int runs) {
  const char* argv[] = {"ipcpoke", "call", "echo", "1", "s16", "hi", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> samples;
  bool failed = false;
  for (int i = 0; i < runs; ++i) {
    double started = nowUs();
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, IPCPOKE_TOOL_PATH, &actions, nullptr, const_cast<char**>(argv),
                    environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed = true;
    }
    samples.push_back(nowUs() - started);
  }
  posix_spawn_file_actions_destroy(&actions);
  return summary(std::move(samples), failed);
}

void row(const std::string& job, const std::string& figure, double spreadPercent,
         const std::string& ratio, const std::string& target, const char* verdict) {
  std::printf("%s\t%s\t%.1f%%\t%s\t%s\t%s\n", job.c_str(), figure.c_str(), spreadPercent,
              ratio.c_str(), target.c_str(), verdict);
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), pattern, value);
  return text;
}

bool beside(const std::string& socket, bool quick) {
  int runs = quick ? 20 : 300;
  Demo single = startDemo(socket, 1);
  if (single.pid <= 0) return false;
  toolLatencies(runs / 10);  // warm-up
  Latencies toolAlone = toolLatencies(runs);
  stopDemo(&single);

  Demo demo = startDemo(socket, 8);
  if (demo.pid <= 0) return false;
  sp<IBinder> echo = handleTo("echo");
  sp<IBinder> sleeper = handleTo("sleeper");
  if (echo == nullptr || sleeper == nullptr) return false;
  int calls = quick ? 200 : 3000;
  echoLatencies(echo, calls / 10);  // warm-up
  Latencies alone = echoLatencies(echo, calls);

  std::atomic<bool> slowStarted{false};
  std::atomic<status_t> slowStatus{OK};
  std::thread slow([&] {
    Parcel reply;
    slowStarted = true;
    slowStatus = sleeper->sendTransaction(1, sleepRequest(2000), &reply, 0);
  });
  while (!slowStarted) std::this_thread::yield();
  // Long enough for the sleeper call to be in the host and running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double started = nowUs();
  Latencies during = echoLatencies(echo, calls);
  bool inside = nowUs() - started < 1.9e6;  // every echo timed while the 2 s call ran
  slow.join();

  // The same for whole processes, in as many rounds of a 2 s call as the runs need.
  std::vector<double> toolSamples;
  bool toolFailed = false;
  while (static_cast<int>(toolSamples.size()) < runs && !toolFailed) {
    std::atomic<bool> running{false};
    std::thread again([&] {
      Parcel reply;
      running = true;
      if (sleeper->sendTransaction(1, sleepRequest(2000), &reply, 0) != OK) toolFailed = true;
    });
    while (!running) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double roundStarted = nowUs();
    while (static_cast<int>(toolSamples.size()) < runs && nowUs() - roundStarted < 1.8e6) {
      Latencies one = toolLatencies(1);
      if (one.failed) toolFailed = true;
      toolSamples.push_back(one.median);
    }
    again.join();
  }
  Latencies toolDuring = summary(std::move(toolSamples), toolFailed);
  stopDemo(&demo);
  if (alone.failed || during.failed || slowStatus != OK || !inside || toolAlone.failed ||
      toolDuring.failed) {
    return false;
  }

  auto spread = [](const Latencies& figures) {
    return figures.median > 0 ? 100 * (figures.high - figures.low) / figures.median : 0;
  };
  row("echo round trip alone, host of 8 threads: median", format("%.1f us", alone.median),
      spread(alone), "", "", "");
  row("echo round trip alone, host of 8 threads: p99", format("%.1f us", alone.p99), 0, "", "", "");
  double medianRatio = during.median / alone.median;
  double p99Ratio = during.p99 / alone.p99;
  row("echo beside a 2 s sleeper call: median", format("%.1f us", during.median), spread(during),
      format("%.2fx alone", medianRatio), "<= 1.5x alone", medianRatio <= 1.5 ? "meets" : "short");
  row("echo beside a 2 s sleeper call: p99", format("%.1f us", during.p99), 0,
      format("%.2fx alone", p99Ratio), "<= 1.5x alone", p99Ratio <= 1.5 ? "meets" : "short");
  row("ipcpoke call echo 1 s16 hi alone, host of 1 thread: median",
      format("%.3f ms", toolAlone.median / 1e3), spread(toolAlone), "", "", "");
  row("ipcpoke call echo 1 s16 hi alone, host of 1 thread: p99",
      format("%.3f ms", toolAlone.p99 / 1e3), 0, "", "", "");
  double toolMedianRatio = toolDuring.median / toolAlone.median;
  double toolP99Ratio = toolDuring.p99 / toolAlone.p99;
  row("ipcpoke call echo beside a 2 s sleeper call, 8 threads: median",
      format("%.3f ms", toolDuring.median / 1e3), spread(toolDuring),
      format("%.2fx alone", toolMedianRatio), "<= 1.5x alone",
      toolMedianRatio <= 1.5 ? "meets" : "short");
  row("ipcpoke call echo beside a 2 s sleeper call, 8 threads: p99",
      format("%.3f ms", toolDuring.p99 / 1e3), 0, format("%.2fx alone", toolP99Ratio),
      "<= 1.5x alone", toolP99Ratio <= 1.5 ? "meets" : "short");
  return true;
}

bool throughput(const std::string& socket, int threads, bool quick, double target) {
  Demo demo = startDemo(socket, threads);
  if (demo.pid <= 0) return false;
  constexpr int CLIENTS = 16;
  std::vector<sp<IBinder>> handles;
  for (int i = 0; i < CLIENTS; ++i) {
    handles.push_back(handleTo("sleeper"));
    if (handles.back() == nullptr) return false;
  }
  double seconds = quick ? 0.3 : 3.0;
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  double started = nowUs();
  double until = started + seconds * 1e6;
  std::vector<std::thread> clients;
  for (const sp<IBinder>& handle : handles) {
    clients.emplace_back([&, handle] {
      Parcel request = sleepRequest(10);
      while (nowUs() < until) {
        Parcel reply;
        if (handle->sendTransaction(1, request, &reply, 0) != OK) {
          failed = true;
          return;
        }
        ++calls;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  double elapsed = (nowUs() - started) / 1e6;
  stopDemo(&demo);
  if (failed) return false;
  double rate = double(calls.load()) / elapsed;
  std::string job = "16 clients calling sleeper 1 i32 10, host of " + std::to_string(threads) +
                    (threads == 1 ? " thread" : " threads");
  if (target > 0) {
    row(job, format("%.0f calls/s", rate), 0, "", format(">= %.0f calls/s", target),
        rate >= target ? "meets" : "short");
  } else {
    row(job, format("%.0f calls/s", rate), 0, "", "", "");
  }
  return true;
}

bool death(const std::string& socket, bool quick) {
  int rounds = quick ? 3 : 30;
  std::vector<double> latencies;
  for (int round = 0; round < rounds; ++round) {
    Demo demo = startDemo(socket, 1);
    if (demo.pid <= 0) return false;
    sp<IBinder> echo = handleTo("echo");
    if (echo == nullptr) return false;
    Parcel reply;
    if (echo->sendTransaction(1, echoRequest(), &reply, 0) != OK) return false;
    std::mutex mutex;
    std::condition_variable told;
    double toldAt = 0;
    if (echo->watchDeath([&] {
          std::lock_guard<std::mutex> lock(mutex);
          toldAt = nowUs();
          told.notify_all();
        }) == 0) {
      return false;
    }
    double killedAt = nowUs();
    stopDemo(&demo, SIGKILL);
    std::unique_lock<std::mutex> lock(mutex);
    if (!told.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return toldAt > 0; })) {
      return false;
    }
    latencies.push_back((toldAt - killedAt) / 1e3);
  }
  std::sort(latencies.begin(), latencies.end());
  double median = latencies[latencies.size() / 2];
  double slowest = latencies.back();
  row("death watch told of a SIGKILLed host: median", format("%.2f ms", median), 0, "", "", "");
  row("death watch told of a SIGKILLed host: slowest of " + std::to_string(rounds),
      format("%.2f ms", slowest), 0, "", "<= 10 ms", slowest <= 10 ? "meets" : "short");
  return true;
}

int run(bool quick) {
  std::string error;
  support::ManagerProcess manager;
  if (!startPrivateManager(&manager, &error)) {
    std::fprintf(stderr, "concurrency-bench: %s\n", error.c_str());
    return 1;
  }
  const std::string socket = manager.socketPath();
  if (!beside(socket, quick)) {
    std::fprintf(stderr, "concurrency-bench: the echo beside a slow call failed\n");
    return 1;
  }
  if (!throughput(socket, 8, quick, 720) || !throughput(socket, 1, quick, 0)) {
    std::fprintf(stderr, "concurrency-bench: the sleeper clients failed\n");
    return 1;
  }
  if (!death(socket, quick)) {
    std::fprintf(stderr, "concurrency-bench: the death watch was not told\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ipcpoke::bench

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  return ipcpoke::bench::run(quick);
}
