// Status codes shared by every part of the platform.
//
// A status_t is 0 on success and a negative errno-style value on failure. The values are part of
// the wire protocol (a reply frame carries one), so they never change once published. statusName()
// gives the symbolic name of a known status; statusToString() adds the number for display.
//
// Thread-safety: plain values and pure functions; safe from any thread.
#ifndef IPCPOKE_STATUS_H_
#define IPCPOKE_STATUS_H_

#include <cerrno>
#include <cstdint>

namespace ipcpoke {

class String8;

using status_t = int32_t;

enum : status_t {
  OK = 0,
  PERMISSION_DENIED = -EPERM,     // the manager refused a registration from this uid
  NAME_NOT_FOUND = -ENOENT,       // no live registration under that name
  NO_MEMORY = -ENOMEM,
  ALREADY_EXISTS = -EEXIST,       // the name is held by another live registration
  BAD_VALUE = -EINVAL,            // malformed argument, e.g. a name with a control character
  DEAD_OBJECT = -EPIPE,           // the peer closed its end or died
  UNKNOWN_TRANSACTION = -EBADRQC, // the service does not implement that code
  NOT_ENOUGH_DATA = -ENODATA,     // a read past the end of a parcel
  FAILED_TRANSACTION = -ECOMM,    // the service failed the call without a more exact reason
  PROTOCOL_ERROR = -EPROTO,       // the peer sent bytes that are not a valid frame
  BAD_INTERFACE = -EBADMSG,       // the request's interface token names another interface
  LIMIT_REACHED = -EUSERS,        // a connection, queue, name or descriptor limit was hit
  TOO_LARGE = -EMSGSIZE,          // a request or reply over the size limit
  NOT_CONNECTED = -ENOTCONN,      // no manager could be reached
  TIMED_OUT = -ETIMEDOUT,         // the peer did not answer in time
};

// Symbolic name of a status ("DEAD_OBJECT"), or "UNKNOWN_STATUS" for a value not listed above.
const char* statusName(status_t status);

// Name and number for messages: "DEAD_OBJECT (-32)".
String8 statusToString(status_t status);

}  // namespace ipcpoke

#endif  // IPCPOKE_STATUS_H_
