#include "wire/list_page.h"

#include <utility>

#include "wire/frame.h"
#include "wire/little_endian.h"
#include "wire/string16_layout.h"

namespace ipcpoke {

namespace {

void appendWord(std::vector<uint8_t>* out, uint32_t value) {
  size_t at = out->size();
  out->resize(at + 4);
  storeLe32(out->data() + at, value);
}

void appendText(std::vector<uint8_t>* out, std::u16string_view text) {
  size_t at = out->size();
  // resize() zero-fills, which is the terminator and the padding.
  out->resize(at + encodedString16Size(text.size()), 0);
  storeString16(out->data() + at, text.data(), text.size());
}

bool readText(const Parcel& page, String16* text) {
  bool isNull = false;
  return page.readString16(text, &isNull) == OK && !isNull;
}

}  // namespace

ListPageWriter::ListPageWriter() : bytes_(FRAME_HEADER_SIZE + 8, 0) {}

bool ListPageWriter::fits(size_t entryBytes) const {
  return bytes_.size() - FRAME_HEADER_SIZE + entryBytes <= MAX_LIST_REPLY;
}

bool ListPageWriter::addName(std::u16string_view name) {
  if (!fits(encodedString16Size(name.size()))) return false;
  appendText(&bytes_, name);
  ++count_;
  return true;
}

bool ListPageWriter::addOwner(std::u16string_view name, int32_t pid, int32_t uid,
                              std::u16string_view command) {
  if (!fits(encodedString16Size(name.size()) + 8 + encodedString16Size(command.size()))) {
    return false;
  }
  appendText(&bytes_, name);
  appendWord(&bytes_, static_cast<uint32_t>(pid));
  appendWord(&bytes_, static_cast<uint32_t>(uid));
  appendText(&bytes_, command);
  ++count_;
  return true;
}

std::vector<uint8_t> ListPageWriter::finish(uint8_t kind, bool more) && {
  storeLe32(bytes_.data() + FRAME_HEADER_SIZE, more ? 1 : 0);
  storeLe32(bytes_.data() + FRAME_HEADER_SIZE + 4, static_cast<uint32_t>(count_));
  FrameHeader header;
  header.kind = kind;
  header.arg = static_cast<uint32_t>(OK);
  header.length = static_cast<uint32_t>(bytes_.size() - FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes_.data());
  return std::move(bytes_);
}

status_t readListPageHead(const Parcel& page, size_t minEntryBytes, bool* more, int32_t* count) {
  int32_t moreWord = 0;
  int32_t entries = 0;
  if (page.readInt32(&moreWord) != OK || page.readInt32(&entries) != OK ||
      (moreWord != 0 && moreWord != 1) || entries < 0 ||
      static_cast<size_t>(entries) > page.dataAvail() / minEntryBytes) {
    return PROTOCOL_ERROR;
  }
  *more = moreWord == 1;
  *count = entries;
  return OK;
}

status_t readListedName(const Parcel& page, String16* name) {
  return readText(page, name) ? OK : PROTOCOL_ERROR;
}

status_t readOwnerEntry(const Parcel& page, OwnerEntry* owner) {
  if (!readText(page, &owner->name) || page.readInt32(&owner->pid) != OK ||
      page.readUint32(&owner->uid) != OK || !readText(page, &owner->command)) {
    return PROTOCOL_ERROR;
  }
  return OK;
}

status_t listReplyStatus(uint32_t arg) {
  status_t status = static_cast<status_t>(arg);
  return status > 0 ? PROTOCOL_ERROR : status;
}

}  // namespace ipcpoke
