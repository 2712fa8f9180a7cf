// ProcessFigures: what a running process holds, as /proc shows it: its open descriptors and its
// resident memory, now and at its peak. Tests read them before and after an attack to show that
// the attacked process gave nothing away, and print them so that the figures can be quoted.
//
// Thread-safety: plain values and stateless reads of /proc.
#ifndef IPCPOKE_TESTS_SUPPORT_PROCESS_FIGURES_H_
#define IPCPOKE_TESTS_SUPPORT_PROCESS_FIGURES_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "wire/socket_io.h"

namespace ipcpoke::support {

struct ProcessFigures {
  size_t descriptors = 0;  // entries of /proc/PID/fd
  size_t vmRssKb = 0;      // VmRSS of /proc/PID/status
  size_t vmHwmKb = 0;      // VmHWM: the peak of VmRSS
};

ProcessFigures figuresOf(pid_t pid);

// A connection to the process under study on which one round trip has just been answered, or an
// invalid one when it was not.
using QuietProbe = std::function<UniqueFd()>;

// The figures of `pid` once it has dealt with everything that reached it before: counted while
// the connection `probe` answers is open, so that connection is always one of the descriptors.
ProcessFigures quietFiguresOf(pid_t pid, const QuietProbe& probe);
// Closed connections reach a process asynchronously: counts again, within a generous bound, until
// the descriptors are back at `baseline`, and answers the last count.
ProcessFigures settledFiguresOf(pid_t pid, size_t baseline, const QuietProbe& probe);
// The same without a probe, for a process whose count the caller knows to be quiet once the
// closes it has not yet seen have reached it.
ProcessFigures settledFiguresOf(pid_t pid, size_t baseline);

// Copies, taken into this process, of every socket descriptor `pid` holds now, as a debugger
// would take them; they keep those sockets alive whatever `pid` does with its own. Empty when
// the system does not allow it (it needs the right to trace `pid`): check `*allowed`.
std::vector<UniqueFd> copiesOfSocketsOf(pid_t pid, bool* allowed);

// The descriptors that one of `pid`'s epoll sets watches while `pid` no longer has them open:
// entries that outlived their descriptor. Empty when there are none.
std::vector<int> watchedButClosedOf(pid_t pid);

// "descriptors 8 -> 8, VmRSS 3120 -> 3264 kB, VmHWM 3120 -> 3390 kB"
std::string describeChange(const ProcessFigures& before, const ProcessFigures& after);

// Raises this process's descriptor soft limit to `wanted` (capped at the hard limit), so that it,
// and every process it starts afterwards, can hold many connections. False when the hard limit is
// below `wanted`.
bool raiseDescriptorLimit(size_t wanted);

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_PROCESS_FIGURES_H_
