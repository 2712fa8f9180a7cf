#include "ipcpoke/text_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ipcpoke/string8.h"

namespace ipcpoke {
namespace {

std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

// Written from an initialiser that runs before every ordinary static initialiser of every
// translation unit, whatever the link order, so the streams are shown to work from the first
// of them rather than from wherever this file happens to be linked. Standard output is lent to a
// pipe for the moment of the write.
std::string writtenDuringStaticInit() {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  int savedStdout = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  aout << "early";
  aout.flush();
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  std::string text = readAll(fds[0]);
  close(fds[0]);
  return text;
}

// 101, the earliest priority a program may use, is the streams' own.
__attribute__((init_priority(102))) const std::string STATIC_INIT_TEXT = writtenDuringStaticInit();

// Runs `body` in a child whose standard output and error share one pipe, lets it exit normally,
// and answers everything it wrote.
template <typename Body>
std::string captureChild(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Anything the test framework left in stdio buffers would otherwise reach the pipe too.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    std::exit(0);
  }
  close(fds[1]);
  std::string text = readAll(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(TextOutputTest, ProcessStreamsKeepProgramOrder) {
  std::string big(3 * TextOutput::BUFFER_SIZE, 'x');
  std::string text = captureChild([&] {
    aout << "out1 ";
    aerr << "err1 ";
    aout << "out2" << endl;
    aerr << "err2" << endl;
    aout << 7u << ' ' << -3;
    aerr << String8("err3");
    aout.writeText(big.data(), big.size());
    aerr << endl;
    aout << "tail without endl";
  });
  EXPECT_EQ(text, "out1 err1 out2\nerr2\n7 -3err3" + big + "\ntail without endl");
}

TEST(TextOutputTest, UsableDuringStaticInit) { EXPECT_EQ(STATIC_INIT_TEXT, "early"); }

TEST(TextOutputTest, FullBufferReachesDescriptorBeforeEndl) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TextOutput out(fds[1], false);
  std::string line(TextOutput::BUFFER_SIZE, 'y');
  out.writeText(line.data(), line.size());
  close(fds[1]);
  EXPECT_EQ(readAll(fds[0]), line);
  close(fds[0]);
}

TEST(TextOutputTest, PrintsDecimal) {
  struct Case {
    long long value;
    bool isSigned;
    const char* text;
  };
  const Case cases[] = {
      {0, false, "0"},
      {1, false, "1"},
      {10, false, "10"},
      {4294967295, false, "4294967295"},
      {0, true, "0"},
      {-1, true, "-1"},
      {INT_MAX, true, "2147483647"},
      {INT_MIN, true, "-2147483648"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
      TextOutput out(fds[1], false);
      if (c.isSigned) {
        out << static_cast<int>(c.value);
      } else {
        out << static_cast<unsigned int>(c.value);
      }
    }
    close(fds[1]);
    EXPECT_EQ(readAll(fds[0]), c.text);
    close(fds[0]);
  }
}

// A failed write drops the bytes but is kept, the first error standing, so that a program can
// say its output was lost instead of passing for success.
TEST(TextOutputTest, WriteErrorIsKept) {
  TextOutput bad(-1, true);
  EXPECT_EQ(bad.writeError(), 0);
  bad << "lost" << endl;
  std::string big(2 * TextOutput::BUFFER_SIZE, 'z');
  bad.writeText(big.data(), big.size());
  bad.flush();
  EXPECT_EQ(bad.writeError(), EBADF);

  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  {
    TextOutput out(full, false);
    out << "buffered";
    EXPECT_EQ(out.writeError(), 0);
    out.flush();
    EXPECT_EQ(out.writeError(), ENOSPC);
  }
  close(full);
}

// A descriptor inherited non-blocking fills up and then takes bytes again; nothing may be lost.
TEST(TextOutputTest, RegressionNonBlockingDescriptorLosesNothing) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string text(1 << 20, 'n');  // well past a pipe's capacity
  std::string received;
  std::thread reader([&] { received = readAll(fds[0]); });
  {
    TextOutput out(fds[1], false);
    out.writeText(text.data(), text.size());
    out << "end" << endl;
    out.flush();
    EXPECT_EQ(out.writeError(), 0);
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(received == text + "end\n") << received.size() << " bytes arrived";
}

}  // namespace
}  // namespace ipcpoke
