/*
 * Holds a call on a condition variable for the requested time, or until stop() sets the flag it
 * watches.
 */
#include "sleep_service.h"

#include <chrono>

namespace ipcpoke {

SleepService::SleepService() : Service(String16(SLEEP_INTERFACE)) {}

status_t SleepService::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  if (code != SLEEP_CODE) return UNKNOWN_TRANSACTION;
  if (data.enforceInterface(interfaceName()) != OK) return BAD_INTERFACE;
  int32_t milliseconds = 0;
  if (data.readInt32(&milliseconds) != OK) return NOT_ENOUGH_DATA;
  if (milliseconds < 0) return BAD_VALUE;
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait releases the mutex, so calls can sleep side by side; once stopping_ is set, later
  // calls return without sleeping.
  stopped_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
  return reply->writeInt32(milliseconds);
}

void SleepService::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace ipcpoke
