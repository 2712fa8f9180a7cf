/* job-timer: runs one command many times and reports its wall time and what the kernel counted.
 *
 * job-timer [-n RUNS] [-w WARMUP] [-o TIMES] [-p] -- PROGRAM [ARG...]
 *
 * Each run is started with posix_spawn (standard input, output and error on /dev/null) and timed
 * on the monotonic clock from just before the spawn to the moment wait4 reaps it, so the figure
 * holds exec, dynamic loading, the work and exit, as a shell user would feel it. wait4's usage
 * record adds the run's peak resident set and its voluntary and involuntary context switches:
 * voluntary switches are the times the process slept on a peer, the wake-ups a listing pays for.
 *
 * Prints one line of key=value pairs: runs, median_ms, q1_ms, q3_ms, min_ms, max_ms (quartiles
 * by linear interpolation), maxrss_kb (the largest of all runs), nvcsw and nivcsw (medians).
 * With -o, each run's milliseconds are also appended to the file TIMES, one per line, so that
 * runs taken in several rounds can be summarised together. With -p, standard output is a pipe
 * that the timer reads to its end, as a shell pipeline's next command would, and the run ends when
 * both the output is drained and the process is reaped.
 * Exits 1, naming the run, when any run fails to start or ends with a non-zero status; nothing is
 * judged about the figures themselves.
 *
 * The timer is linked statically and allocates only its tables, so its own pages stay far below
 * what it measures: the kernel carries the spawning process's resident set into the child's peak
 * until the exec. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { MAX_RUNS = 100000 };

struct RunRecord {
  double ms;
  long maxrssKb;
  long nvcsw;
  long nivcsw;
};

static double nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

static int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a;
  double y = *(const double*)b;
  return (x > y) - (x < y);
}

static int compareLongs(const void* a, const void* b) {
  long x = *(const long*)a;
  long y = *(const long*)b;
  return (x > y) - (x < y);
}

/* The q-quantile of sorted values, interpolating between neighbours. */
static double quantile(const double* sorted, int count, double q) {
  double position = q * (double)(count - 1);
  int below = (int)position;
  if (below + 1 >= count) return sorted[count - 1];
  double fraction = position - (double)below;
  return sorted[below] + fraction * (sorted[below + 1] - sorted[below]);
}

static long medianLong(long* values, int count) {
  qsort(values, (size_t)count, sizeof(long), compareLongs);
  return values[count / 2];
}

/* Runs the command once. Answers 0 on a zero exit status and fills `record`. With `piped`, the
 * child's standard output is a new pipe drained here. */
static int runOnce(char** command, int piped, struct RunRecord* record) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int output[2] = {-1, -1};
  if (piped) {
    if (pipe(output) != 0) {
      fprintf(stderr, "job-timer: pipe: %s\n", strerror(errno));
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addclose(&actions, output[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  double start = nowMs();
  int error = posix_spawnp(&pid, command[0], &actions, NULL, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (piped) close(output[1]);
  if (error != 0) {
    if (piped) close(output[0]);
    fprintf(stderr, "job-timer: cannot start %s: %s\n", command[0], strerror(error));
    return -1;
  }
  if (piped) {
    static char sink[65536];
    for (;;) {
      ssize_t n = read(output[0], sink, sizeof(sink));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    close(output[0]);
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "job-timer: wait4: %s\n", strerror(errno));
      return -1;
    }
  }
  record->ms = nowMs() - start;
  record->maxrssKb = usage.ru_maxrss;
  record->nvcsw = usage.ru_nvcsw;
  record->nivcsw = usage.ru_nivcsw;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFEXITED(status)) {
    fprintf(stderr, "job-timer: %s exited with status %d\n", command[0], WEXITSTATUS(status));
  } else {
    fprintf(stderr, "job-timer: %s ended by signal %d\n", command[0], WTERMSIG(status));
  }
  return -1;
}

static int parseCount(const char* text, int* out) {
  char* end;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > MAX_RUNS) return -1;
  *out = (int)value;
  return 0;
}

int main(int argc, char** argv) {
  int runs = 30;
  int warmup = 3;
  const char* timesPath = NULL;
  int piped = 0;
  int option;
  while ((option = getopt(argc, argv, "+n:w:o:p")) != -1) {
    if (option == 'o') {
      timesPath = optarg;
      continue;
    }
    if (option == 'p') {
      piped = 1;
      continue;
    }
    int* target = option == 'n' ? &runs : option == 'w' ? &warmup : NULL;
    if (target == NULL || parseCount(optarg, target) != 0) {
      fprintf(stderr, "usage: job-timer [-n RUNS] [-w WARMUP] [-o TIMES] [-p] -- PROGRAM [ARG...]\n");
      return 2;
    }
  }
  if (optind >= argc || runs < 1) {
    fprintf(stderr, "usage: job-timer [-n RUNS] [-w WARMUP] [-o TIMES] [-p] -- PROGRAM [ARG...]\n");
    return 2;
  }
  char** command = argv + optind;

  struct RunRecord* records = calloc((size_t)runs, sizeof(struct RunRecord));
  double* times = calloc((size_t)runs, sizeof(double));
  long* switches = calloc((size_t)runs, sizeof(long));
  if (records == NULL || times == NULL || switches == NULL) {
    fprintf(stderr, "job-timer: out of memory\n");
    return 1;
  }
  for (int i = 0; i < warmup; ++i) {
    if (runOnce(command, piped, &records[0]) != 0) {
      fprintf(stderr, "job-timer: warm-up run %d failed\n", i + 1);
      return 1;
    }
  }
  for (int i = 0; i < runs; ++i) {
    if (runOnce(command, piped, &records[i]) != 0) {
      fprintf(stderr, "job-timer: run %d failed\n", i + 1);
      return 1;
    }
  }

  if (timesPath != NULL) {
    FILE* times = fopen(timesPath, "a");
    if (times == NULL) {
      fprintf(stderr, "job-timer: %s: %s\n", timesPath, strerror(errno));
      return 1;
    }
    for (int i = 0; i < runs; ++i) fprintf(times, "%.6f\n", records[i].ms);
    fclose(times);
  }

  long maxrss = 0;
  for (int i = 0; i < runs; ++i) {
    times[i] = records[i].ms;
    if (records[i].maxrssKb > maxrss) maxrss = records[i].maxrssKb;
  }
  qsort(times, (size_t)runs, sizeof(double), compareDoubles);
  for (int i = 0; i < runs; ++i) switches[i] = records[i].nvcsw;
  long nvcsw = medianLong(switches, runs);
  for (int i = 0; i < runs; ++i) switches[i] = records[i].nivcsw;
  long nivcsw = medianLong(switches, runs);

  printf(
      "runs=%d median_ms=%.4f q1_ms=%.4f q3_ms=%.4f min_ms=%.4f max_ms=%.4f maxrss_kb=%ld "
      "nvcsw=%ld nivcsw=%ld\n",
      runs, quantile(times, runs, 0.5), quantile(times, runs, 0.25), quantile(times, runs, 0.75),
      times[0], times[runs - 1], maxrss, nvcsw, nivcsw);
  return 0;
}
