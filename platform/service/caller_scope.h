// CallerScope: makes callerIdentity() answer one client's identity while the host runs a service's
// code for that client, and restores what it answered before when the scope ends.
//
// Thread-safety: the identity is per thread; a scope belongs to the thread that made it.
#ifndef IPCPOKE_SERVICE_CALLER_SCOPE_H_
#define IPCPOKE_SERVICE_CALLER_SCOPE_H_

#include "ipcpoke/service.h"

namespace ipcpoke {

class CallerScope {
 public:
  // `caller` must outlive the scope.
  explicit CallerScope(const CallerIdentity& caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const CallerIdentity* previous_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_CALLER_SCOPE_H_
