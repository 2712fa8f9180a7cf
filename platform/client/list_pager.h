// The one reader of a listing, for LIST, LIST_OWNERS and LIST_ACTIVATABLE alike: asks page after
// page, each after the last name it holds, until the manager says nothing is left. Every page is
// untrusted bytes read through wire/list_page.h; the names must ascend strictly across pages,
// which also guarantees the paging ends.
//
// Thread-safety: as the ManagerConnection it is given; one listing at a time on it.
#ifndef IPCPOKE_CLIENT_LIST_PAGER_H_
#define IPCPOKE_CLIENT_LIST_PAGER_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/string16.h"
#include "transport/manager_connection.h"
#include "wire/frame.h"
#include "wire/list_page.h"

namespace ipcpoke {

// `reserve(count)` is told how many entries a page holds before they are read, so the caller can
// make room for exactly those; `readEntry(page)` reads one entry at the page's position, keeps
// it and answers the name it kept (valid until the next call), or nullptr for a malformed entry. Answers OK, the request's
// failure, the manager's error status, or PROTOCOL_ERROR for a page that makes no sense or a
// status the protocol does not define; on any failure the connection is closed and what the
// caller kept is only part of the listing.
template <typename Reserve, typename ReadEntry>
status_t pageThroughListing(ManagerConnection* connection, uint8_t kind, size_t minEntryBytes,
                            const Deadline& deadline, Reserve reserve, ReadEntry readEntry) {
  String16 last;
  bool started = false;
  Parcel page;
  auto fail = [&](status_t status) {
    connection->disconnect();
    return status;
  };
  for (;;) {
    Parcel request;
    if (started) {
      request.writeString16(last);
    } else {
      request.writeNullString16();
    }
    if (request.errorCheck() != OK) return fail(request.errorCheck());
    if (request.dataSize() > MAX_MANAGER_REQUEST) return fail(PROTOCOL_ERROR);
    Frame reply;
    UniqueFd unused;
    status_t status = connection->request(kind, 0, request.data(), request.dataSize(), &reply,
                                          &unused, deadline);
    if (status != OK) return status;  // the connection closed itself
    status = listReplyStatus(reply.header.arg);
    if (status != OK) return fail(status);
    status = page.setData(reply.payload.data(), reply.payload.size());
    if (status != OK) return fail(status);
    // A page can be a quarter of a megabyte; one copy of it is enough, and what a listing holds
    // at its peak is most of what a lister ever holds.
    std::vector<uint8_t>().swap(reply.payload);
    bool more = false;
    int32_t count = 0;
    if (readListPageHead(page, minEntryBytes, &more, &count) != OK) return fail(PROTOCOL_ERROR);
    reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const String16* name = readEntry(page);
      if (name == nullptr || (started && !(last < *name))) return fail(PROTOCOL_ERROR);
      // Copied into the storage `last` already has: no allocation for most names.
      last.assign(name->data(), name->size());
      started = true;
    }
    if (page.dataAvail() != 0) return fail(PROTOCOL_ERROR);
    if (!more) return OK;
    if (count == 0) return fail(PROTOCOL_ERROR);
  }
}

}  // namespace ipcpoke

#endif  // IPCPOKE_CLIENT_LIST_PAGER_H_
