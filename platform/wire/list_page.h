// One page of a listing: the payload of LIST_REPLY, LIST_OWNERS_REPLY and LIST_ACTIVATABLE_REPLY.
// A "more" word (0 or 1) and a count, then that many entries, in strictly ascending order of
// name, filling the payload to its end. A LIST or LIST_ACTIVATABLE entry is a name (String16);
// a LIST_OWNERS entry is a name, the owner's pid and uid as int32 and its command (String16).
// The layout is docs/protocol.md's; the client's pager (client/list_pager.h) is its one reader.
//
// Thread-safety: ListPageWriter belongs to one thread; the functions are pure.
#ifndef IPCPOKE_WIRE_LIST_PAGE_H_
#define IPCPOKE_WIRE_LIST_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

// The smallest name entry: the length word and the terminating unit, padded.
constexpr size_t MIN_LISTED_NAME_BYTES = 8;
// The smallest owner entry: a name, pid, uid and an empty command.
constexpr size_t MIN_OWNER_BYTES = MIN_LISTED_NAME_BYTES * 2 + 8;

// Builds one page as a whole frame, header included, of at most MAX_LIST_REPLY payload bytes.
class ListPageWriter {
 public:
  ListPageWriter();

  // Adds the entry if it still fits in the page; false (and nothing added) when it does not.
  bool addName(std::u16string_view name);
  bool addOwner(std::u16string_view name, int32_t pid, int32_t uid, std::u16string_view command);

  // The frame of `kind` with status OK, its "more" word and count filled in.
  std::vector<uint8_t> finish(uint8_t kind, bool more) &&;

 private:
  bool fits(size_t entryBytes) const;

  std::vector<uint8_t> bytes_;
  int32_t count_ = 0;
};

struct OwnerEntry {
  String16 name;
  int32_t pid = 0;
  uint32_t uid = 0;
  String16 command;
};

// Reads a page's two words from the start of `page`. OK with `more` and `count` set, or
// PROTOCOL_ERROR for a missing word, a "more" word other than 0 or 1, or a count that entries of
// at least `minEntryBytes` could not fill into the bytes left.
status_t readListPageHead(const Parcel& page, size_t minEntryBytes, bool* more, int32_t* count);
// Read one entry at the page's position: OK, or PROTOCOL_ERROR for a truncated field or a
// malformed or null String16.
status_t readListedName(const Parcel& page, String16* name);
status_t readOwnerEntry(const Parcel& page, OwnerEntry* owner);

// What a listing reply's status means to its reader: OK and the negative statuses the manager
// answers are themselves; a positive one, which the protocol defines none of, is PROTOCOL_ERROR.
status_t listReplyStatus(uint32_t arg);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_LIST_PAGE_H_
