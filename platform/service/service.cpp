/*
 * Tracks, per thread, whose call is being served; scopes nest, each restoring the caller before
 * it.
 */
#include "ipcpoke/service.h"

#include "service/caller_scope.h"

namespace ipcpoke {

namespace {

thread_local const CallerIdentity* currentCaller = nullptr;

}  // namespace

CallerIdentity callerIdentity() { return currentCaller ? *currentCaller : CallerIdentity(); }

// Keeps a pointer, not a copy, so the caller must outlive the scope.
CallerScope::CallerScope(const CallerIdentity& caller) : previous_(currentCaller) {
  currentCaller = &caller;
}

CallerScope::~CallerScope() { currentCaller = previous_; }

status_t Service::onInterfaceQuery(Parcel* reply) { return reply->writeString16(interfaceName()); }

}  // namespace ipcpoke
