// SleepService ("demo.ISleep"), the demo's slow service: code SLEEP_CODE with, after the interface
// token, one int32 of milliseconds sleeps that long on the thread running the call, then replies
// with that int32. A negative count fails BAD_VALUE, a missing one NOT_ENOUGH_DATA, another token
// BAD_INTERFACE, another code UNKNOWN_TRANSACTION. It holds a worker for as long as it sleeps,
// which is what it is for: measuring what one slow call does to the others of its host.
//
// Thread-safety: any thread may call it, several at once; stop() wakes every sleeper at once (they
// reply as if they had slept) so a host stopping need not wait out their sleeps.
#ifndef IPCPOKE_DEMO_SLEEP_SERVICE_H_
#define IPCPOKE_DEMO_SLEEP_SERVICE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ipcpoke/service.h"

namespace ipcpoke {

constexpr const char* SLEEP_INTERFACE = "demo.ISleep";

class SleepService : public Service {
 public:
  static constexpr uint32_t SLEEP_CODE = 1;

  SleepService();
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_DEMO_SLEEP_SERVICE_H_
