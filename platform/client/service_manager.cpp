// The client's service manager: lookups and listings over one cached manager connection.
#include "ipcpoke/service_manager.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "client/list_pager.h"
#include "client/remote_binder.h"
#include "ipcpoke/parcel.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"
#include "wire/lookup_host.h"

namespace ipcpoke {
namespace {

// The smallest name a listing can hold: the length word and the terminating unit, padded.
constexpr size_t MIN_LISTED_NAME_BYTES = 8;

// Fills `outcome`, when there is one.
void report(RequestStatus* outcome, status_t status, bool managerFailed) {
  if (outcome == nullptr) return;
  outcome->status = status;
  outcome->managerFailed = managerFailed;
}

class ManagerClient : public ServiceManager {
 public:
  using ServiceManager::findService;
  using ServiceManager::serviceNames;

  // Connects if no connection is open; false when no manager answers.
  bool ensureConnected() {
    if (connection_.isConnected()) return true;
    return connection_.connectTo(managerSocketPath(), requestTimeoutMs()) == OK;
  }

  sp<IBinder> findService(const String16& name, RequestStatus* outcome) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureConnected()) {
      report(outcome, NOT_CONNECTED, true);
      return nullptr;
    }
    Parcel request;
    status_t written = request.writeString16(name);
    if (written != OK) {
      report(outcome, written, false);
      return nullptr;
    }
    // A name too long for a manager request cannot be registered either, so it is simply absent.
    if (request.dataSize() > MAX_MANAGER_REQUEST) {
      report(outcome, NAME_NOT_FOUND, false);
      return nullptr;
    }
    Frame reply;
    UniqueFd connection;
    int timeoutMs = requestTimeoutMs();
    status_t sent = connection_.request(FRAME_LOOKUP, 0, request.data(), request.dataSize(), &reply,
                                        &connection, Deadline(timeoutMs));
    if (sent != OK) {
      report(outcome, sent, true);
      return nullptr;
    }
    status_t status = static_cast<status_t>(reply.header.arg);
    LookupHost found;
    if (status == OK && connection.valid() &&
        decodeLookupHost(reply.payload.data(), reply.payload.size(), &found) == OK) {
      HostKey host;
      host.pid = found.pid;
      host.connection = found.connection;
      sp<RemoteBinder> binder(new RemoteBinder(std::move(connection), timeoutMs, host));
      // A host that has already let a transaction of this process time out is not waited for
      // again, name after name: it gets a brief chance to show it answers again, else the lookup
      // fails at once as the transaction would have.
      if (isHostHung(host) && (!takeHostProbe(host) || binder->probe(HUNG_HOST_PROBE_MS) != OK)) {
        report(outcome, TIMED_OUT, false);
        return nullptr;
      }
      report(outcome, OK, false);
      return binder;
    }
    if (status == OK && connection_.descriptorDropped()) {
      // The answer was sound and the stream is still in step; only this process had no room.
      report(outcome, LIMIT_REACHED, false);
      return nullptr;
    }
    // A found name without its connection, or a status no reply may carry, means this side and
    // the manager no longer agree on something; start afresh next time.
    if (status == OK || status > 0) {
      connection_.disconnect();
      report(outcome, PROTOCOL_ERROR, true);
      return nullptr;
    }
    report(outcome, status, false);
    return nullptr;
  }

  Vector<String16> serviceNames(RequestStatus* outcome) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Vector<String16> names;
    status_t status = ensureConnected() ? collectNames(&names) : NOT_CONNECTED;
    if (status != OK) {
      connection_.disconnect();
      names.clear();
    }
    report(outcome, status, status != OK);
    return names;
  }

 private:
  ~ManagerClient() override = default;

  // The whole listing (client/list_pager.h), or why not.
  status_t collectNames(Vector<String16>* names) {
    return pageThroughListing(
        &connection_, FRAME_LIST, MIN_LISTED_NAME_BYTES, Deadline(requestTimeoutMs()),
        // Exactly as many as arrive: doubling would briefly hold the old and the new array.
        [&](size_t count) { names->reserve(names->size() + count); },
        [&](const Parcel& page) -> const String16* {
          String16 name;
          if (readListedName(page, &name) != OK) return nullptr;
          names->add(std::move(name));
          return &(*names)[names->size() - 1];
        });
  }

  // One request at a time on the one connection, whichever thread asks.
  std::mutex mutex_;
  ManagerConnection connection_;
};

}  // namespace

sp<ServiceManager> defaultServiceManager() {
  static std::mutex mutex;
  static sp<ServiceManager> cached;
  std::lock_guard<std::mutex> lock(mutex);
  if (cached == nullptr) {
    sp<ManagerClient> client(new ManagerClient());
    if (!client->ensureConnected()) return nullptr;
    cached = client;
  }
  return cached;
}

}  // namespace ipcpoke
