// The client's service manager: lookups and listings over one cached manager connection.
#include "ipcpoke/service_manager.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "client/manager_connection.h"
#include "client/remote_binder.h"
#include "client/request_timeout.h"
#include "ipcpoke/parcel.h"

namespace ipcpoke {
namespace {

// The smallest name a listing can hold: the length word and the terminating unit, padded.
constexpr size_t MIN_LISTED_NAME_BYTES = 8;

class ManagerClient : public ServiceManager {
 public:
  // Connects if no connection is open; false when no manager answers.
  bool ensureConnected() {
    if (connection_.isConnected()) return true;
    return connection_.connectTo(managerSocketPath(), requestTimeoutMs()) == OK;
  }

  sp<IBinder> findService(const String16& name) override {
    if (!ensureConnected()) return nullptr;
    Parcel request;
    // A name too long for a manager request cannot be registered either, so it is simply absent.
    if (request.writeString16(name) != OK || request.dataSize() > MAX_MANAGER_REQUEST) {
      return nullptr;
    }
    Frame reply;
    UniqueFd connection;
    int timeoutMs = requestTimeoutMs();
    if (connection_.request(FRAME_LOOKUP, 0, request.data(), request.dataSize(), &reply,
                            &connection, Deadline(timeoutMs)) != OK) {
      return nullptr;
    }
    status_t status = static_cast<status_t>(reply.header.arg);
    if (status == OK && connection.valid()) {
      return sp<IBinder>(new RemoteBinder(std::move(connection), timeoutMs));
    }
    // A found name without its connection, or any status but "not found", means this side and
    // the manager no longer agree on something; start afresh next time.
    if (status != NAME_NOT_FOUND) connection_.disconnect();
    return nullptr;
  }

  Vector<String16> serviceNames() override {
    Vector<String16> names;
    if (!ensureConnected() || !collectNames(&names)) {
      connection_.disconnect();
      names.clear();
    }
    return names;
  }

 private:
  ~ManagerClient() override = default;

  // Pages through the listing until the manager says nothing is left.
  bool collectNames(Vector<String16>* names) {
    Deadline deadline(requestTimeoutMs());
    Parcel page;
    for (;;) {
      Parcel request;
      if (names->isEmpty()) {
        request.writeNullString16();
      } else {
        request.writeString16((*names)[names->size() - 1]);
      }
      if (request.errorCheck() != OK || request.dataSize() > MAX_MANAGER_REQUEST) return false;
      Frame reply;
      UniqueFd unused;
      if (connection_.request(FRAME_LIST, 0, request.data(), request.dataSize(), &reply, &unused,
                              deadline) != OK) {
        return false;
      }
      if (static_cast<status_t>(reply.header.arg) != OK) return false;
      if (page.setData(reply.payload.data(), reply.payload.size()) != OK) return false;
      // A page can be a quarter of a megabyte; one copy of it is enough, and what a listing holds
      // at its peak is most of what the tool ever holds.
      std::vector<uint8_t>().swap(reply.payload);
      int32_t more = 0;
      int32_t count = 0;
      if (page.readInt32(&more) != OK || page.readInt32(&count) != OK) return false;
      if ((more != 0 && more != 1) || count < 0 ||
          static_cast<size_t>(count) > page.dataAvail() / MIN_LISTED_NAME_BYTES) {
        return false;
      }
      // Exactly as many as arrive: doubling would briefly hold the old and the new array.
      names->reserve(names->size() + static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        String16 name;
        bool isNull = false;
        if (page.readString16(&name, &isNull) != OK || isNull) return false;
        // Strictly ascending across pages too, which also guarantees the paging ends.
        if (!names->isEmpty() && !((*names)[names->size() - 1] < name)) return false;
        names->add(std::move(name));
      }
      if (page.dataAvail() != 0) return false;
      if (more == 0) return true;
      if (count == 0) return false;
    }
  }

  ManagerConnection connection_;
};

}  // namespace

const char* managerSocketPath() {
  const char* path = getenv(MANAGER_SOCKET_ENV);
  return (path != nullptr && *path != '\0') ? path : DEFAULT_MANAGER_SOCKET;
}

sp<ServiceManager> defaultServiceManager() {
  static sp<ServiceManager> cached;
  if (cached == nullptr) {
    sp<ManagerClient> client(new ManagerClient());
    if (!client->ensureConnected()) return nullptr;
    cached = client;
  }
  return cached;
}

}  // namespace ipcpoke
