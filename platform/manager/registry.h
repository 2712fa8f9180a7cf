// Registry: the manager's table of live names, each bound to the connection that registered it.
//
// Names are kept in one ordered map keyed by their exact UTF-16 units, so a lookup is O(log n) and
// a page of a listing is O(log n + k). Each connection's names are remembered as map positions, so
// dropping a connection costs O(its names * log n) and never walks the whole table. The registry
// owns copies of the names; it knows connections only by an opaque id and never touches them.
//
// Thread-safety: none; it belongs to the manager's event loop.
#ifndef IPCPOKE_MANAGER_REGISTRY_H_
#define IPCPOKE_MANAGER_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipcpoke/status.h"

namespace ipcpoke {

// Identifies one manager connection for its whole life; ids are never reused within a run.
using ConnectionId = uint64_t;

struct Registration {
  ConnectionId connection = 0;
  uint32_t objectId = 0;
};

class Registry {
 public:
  // OK for 1..MAX_NAME_UNITS units with none below 0x20 and no 0x7F, otherwise BAD_VALUE.
  static status_t validateName(std::u16string_view name);

  // Binds `name` to `connection`. BAD_VALUE for an invalid name, ALREADY_EXISTS while any
  // registration holds it, LIMIT_REACHED when the connection already holds `maxPerConnection`.
  status_t addName(std::u16string_view name, ConnectionId connection, uint32_t objectId,
                   size_t maxPerConnection);

  // The live registration of `name`, or null. The pointer is valid until the next change.
  const Registration* findName(std::u16string_view name) const;

  // Calls `visit` for each name after `after` (every name when `fromStart`), in UTF-16 unit order,
  // until it answers false. Answers true when it stopped on a name `visit` refused, that is when
  // names are left.
  bool visitNamesAfter(std::u16string_view after, bool fromStart,
                       const std::function<bool(const std::u16string&)>& visit) const;
  // The same walk, with each name's registration.
  bool visitAfter(std::u16string_view after, bool fromStart,
                  const std::function<bool(const std::u16string&, const Registration&)>& visit)
      const;

  // Calls `visit` for each name `connection` holds, in the order they were added.
  void visitNamesOf(ConnectionId connection,
                    const std::function<void(const std::u16string&)>& visit) const;

  // Drops every name `connection` holds.
  void removeConnection(ConnectionId connection);

  size_t nameCount() const { return names_.size(); }
  size_t namesOf(ConnectionId connection) const;

 private:
  using NameMap = std::map<std::u16string, Registration, std::less<>>;

  NameMap names_;
  std::unordered_map<ConnectionId, std::vector<NameMap::iterator>> byConnection_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_REGISTRY_H_
