// Every connection a manager or a service host holds is a descriptor, so both take all the
// descriptors the kernel allows them before they serve.
//
// Thread-safety: changes a process-wide limit; call it while the process is still single-threaded.
#ifndef IPCPOKE_BASE_DESCRIPTOR_LIMIT_H_
#define IPCPOKE_BASE_DESCRIPTOR_LIMIT_H_

#include <sys/resource.h>

namespace ipcpoke {

// Raises this process's soft RLIMIT_NOFILE to its hard limit and answers the soft limit then in
// force (RLIM_INFINITY when unbounded). A limit that cannot be raised stays as it was and is what
// comes back; 0 when the limit cannot even be read.
rlim_t raiseDescriptorLimit();

}  // namespace ipcpoke

#endif  // IPCPOKE_BASE_DESCRIPTOR_LIMIT_H_
