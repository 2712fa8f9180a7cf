// Fuzzes the manager's request handling below the socket: the name payload decoder and the
// registry it feeds, over a sequence of requests from a few connections.
//
// Input: a sequence of records, each one operation byte, a little-endian 16-bit payload length
// and that many payload bytes (cut at the end of the input and at the manager's request limit).
// The operation byte's low two bits pick LOOKUP, LIST, REGISTER or a connection closing; the next
// two pick one of four connections; the high four are the object id of a REGISTER, or the page
// size of a LIST in names.
//
// The decoder must accept exactly the canonical encodings: a payload it accepts re-encodes to the
// same bytes, and one it refuses is not the encoding of any string. The registry is compared with
// a plain model after every request: the same names, owners and object ids, the same answer to
// every registration, and listings that page through exactly the names after the one given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ipcpoke/service_manager.h"
#include "manager/payload_codec.h"
#include "manager/registry.h"
#include "wire/frame.h"

namespace ipcpoke {
namespace {

constexpr uint8_t OP_LOOKUP = 0;
constexpr uint8_t OP_LIST = 1;
constexpr uint8_t OP_REGISTER = 2;
constexpr uint8_t OP_CLOSE = 3;
constexpr ConnectionId CONNECTIONS = 4;
// Small, so that a short input can reach the limit.
constexpr size_t NAMES_PER_CONNECTION = 8;
// Bounds the work one input can ask for.
constexpr size_t MAX_OPERATIONS = 2000;

using Model = std::map<std::u16string, Registration>;

bool isValidName(const std::u16string& name) {
  if (name.empty() || name.size() > MAX_NAME_UNITS) return false;
  for (char16_t unit : name) {
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return false;
  }
  return true;
}

size_t namesHeldBy(const Model& model, ConnectionId connection) {
  size_t held = 0;
  for (const auto& [name, registration] : model) held += registration.connection == connection;
  return held;
}

// The canonical encoding a payload would have if its length field were believed, or nothing when
// the payload is too short for that length to be read at all.
bool canonicalFor(const uint8_t* data, size_t size, std::vector<uint8_t>* canonical) {
  canonical->clear();
  if (size < 4) return false;
  int32_t length = static_cast<int32_t>(uint32_t{data[0]} | uint32_t{data[1]} << 8 |
                                        uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24);
  if (length == -1) {
    appendInt32(canonical, -1);
    return true;
  }
  if (length < 0 || static_cast<size_t>(length) > (size - 4) / 2) return false;
  std::u16string units(static_cast<size_t>(length), u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[4 + 2 * i] | data[5 + 2 * i] << 8);
  }
  appendString16(canonical, units);
  return true;
}

status_t decodeAndCheck(const uint8_t* data, size_t size, std::u16string* name, bool* isNull) {
  status_t status = decodeNamePayload(data, size, name, isNull);
  std::vector<uint8_t> canonical;
  bool isCanonical = canonicalFor(data, size, &canonical) && canonical.size() == size &&
                     std::equal(canonical.begin(), canonical.end(), data);
  if (status == OK) {
    FUZZ_CHECK(isCanonical);
    std::vector<uint8_t> reencoded;
    if (*isNull) {
      FUZZ_CHECK(name->empty());
      appendInt32(&reencoded, -1);
    } else {
      appendString16(&reencoded, *name);
      FUZZ_CHECK(encodedString16Size(name->size()) == reencoded.size());
    }
    FUZZ_CHECK(reencoded.size() == size && std::equal(reencoded.begin(), reencoded.end(), data));
  } else {
    FUZZ_CHECK(status == BAD_VALUE);
    FUZZ_CHECK(!isCanonical);
    FUZZ_CHECK(name->empty() && !*isNull);
  }
  return status;
}

void checkLookup(const Registry& registry, const Model& model, const std::u16string& name,
                 bool isNull) {
  const Registration* found = isNull ? nullptr : registry.findName(name);
  auto wanted = isNull ? model.end() : model.find(name);
  FUZZ_CHECK((found == nullptr) == (wanted == model.end()));
  if (found != nullptr) {
    FUZZ_CHECK(found->connection == wanted->second.connection);
    FUZZ_CHECK(found->objectId == wanted->second.objectId);
  }
}

void checkRegister(Registry& registry, Model& model, const std::u16string& name,
                   ConnectionId connection, uint32_t objectId) {
  bool valid = isValidName(name);
  FUZZ_CHECK((Registry::validateName(name) == OK) == valid);
  bool taken = model.count(name) > 0;
  bool full = namesHeldBy(model, connection) >= NAMES_PER_CONNECTION;
  status_t status = registry.addName(name, connection, objectId, NAMES_PER_CONNECTION);
  if (!valid || taken || full) {
    FUZZ_CHECK((status == BAD_VALUE && !valid) || (status == ALREADY_EXISTS && taken) ||
               (status == LIMIT_REACHED && full));
    return;
  }
  FUZZ_CHECK(status == OK);
  model.emplace(name, Registration{connection, objectId});
}

// Pages through the names after `after` the way a client repeats LIST, `pageSize` names a reply,
// and checks each page against the model and the reply encoding against the decoder.
void checkListing(const Registry& registry, const Model& model, std::u16string after,
                  bool fromStart, size_t pageSize) {
  auto expected = fromStart ? model.begin() : model.upper_bound(after);
  for (size_t pages = 0;; ++pages) {
    FUZZ_CHECK(pages <= model.size() + 1);
    std::vector<std::u16string> page;
    bool more = registry.visitNamesAfter(after, fromStart, [&](const std::u16string& name) {
      if (page.size() == pageSize) return false;
      page.push_back(name);
      return true;
    });
    std::vector<uint8_t> reply;
    appendInt32(&reply, more ? 1 : 0);
    appendInt32(&reply, static_cast<int32_t>(page.size()));
    for (const std::u16string& name : page) {
      FUZZ_CHECK(expected != model.end() && expected->first == name);
      ++expected;
      appendString16(&reply, name);
    }
    FUZZ_CHECK(more == (expected != model.end()));
    size_t offset = 8;
    for (const std::u16string& name : page) {
      size_t encoded = encodedString16Size(name.size());
      FUZZ_CHECK(offset + encoded <= reply.size());
      std::u16string decoded;
      bool isNull = true;
      FUZZ_CHECK(decodeNamePayload(reply.data() + offset, encoded, &decoded, &isNull) == OK);
      FUZZ_CHECK(!isNull && decoded == name);
      offset += encoded;
    }
    FUZZ_CHECK(offset == reply.size());
    if (!more) return;
    FUZZ_CHECK(!page.empty());
    after = page.back();
    fromStart = false;
  }
}

void checkCounts(const Registry& registry, const Model& model) {
  FUZZ_CHECK(registry.nameCount() == model.size());
  for (ConnectionId connection = 1; connection <= CONNECTIONS; ++connection) {
    FUZZ_CHECK(registry.namesOf(connection) == namesHeldBy(model, connection));
  }
}

}  // namespace
}  // namespace ipcpoke

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipcpoke;
  Registry registry;
  Model model;
  size_t offset = 0;
  for (size_t operations = 0; offset < size && operations < MAX_OPERATIONS; ++operations) {
    uint8_t op = data[offset++];
    size_t length = 0;
    if (size - offset >= 2) {
      length = data[offset] | data[offset + 1] << 8;
      offset += 2;
    } else {
      offset = size;
    }
    length = std::min({length, size - offset, MAX_MANAGER_REQUEST});
    const uint8_t* payload = data + offset;
    offset += length;

    ConnectionId connection = 1 + ((op >> 2) & 3);
    uint32_t high = op >> 4;
    std::u16string name;
    bool isNull = false;
    // A malformed request costs the peer its connection, and its names go with it.
    if ((op & 3) == OP_CLOSE || decodeAndCheck(payload, length, &name, &isNull) != OK) {
      registry.removeConnection(connection);
      for (auto it = model.begin(); it != model.end();) {
        it = it->second.connection == connection ? model.erase(it) : std::next(it);
      }
      checkCounts(registry, model);
      continue;
    }
    switch (op & 3) {
      case OP_LOOKUP:
        checkLookup(registry, model, name, isNull);
        break;
      case OP_LIST:
        checkListing(registry, model, name, isNull, 1 + high);
        break;
      case OP_REGISTER:
        if (!isNull) checkRegister(registry, model, name, connection, high);
        break;
    }
    checkCounts(registry, model);
  }
  return 0;
}
