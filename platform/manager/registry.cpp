/*
 * Keeps two structures in step: an ordered map from name to registration, and for each connection
 * a list of its positions in that map. addName writes both once its checks pass, and
 * removeConnection follows the positions to erase the names before it drops the list. Single
 * lookups and ordered walks need the map alone.
 */
#include "manager/registry.h"

#include "wire/service_name.h"

namespace ipcpoke {

status_t Registry::validateName(std::u16string_view name) { return checkServiceName(name); }

status_t Registry::addName(std::u16string_view name, ConnectionId connection, uint32_t objectId,
                           size_t maxPerConnection) {
  status_t valid = validateName(name);
  if (valid != OK) return valid;
  // The first key not less than the name answers both questions: an equal key means the name is
  // taken, and otherwise it is the insertion hint, which saves a second search.
  auto hint = names_.lower_bound(name);
  if (hint != names_.end() && hint->first == name) return ALREADY_EXISTS;
  // Indexing creates an empty list for a new connection, so a refusal under a limit of 0 has to
  // erase it again or the entry would stay behind without names.
  std::vector<NameMap::iterator>& held = byConnection_[connection];
  if (held.size() >= maxPerConnection) {
    if (held.empty()) byConnection_.erase(connection);
    return LIMIT_REACHED;
  }
  auto added = names_.emplace_hint(hint, std::u16string(name), Registration{connection, objectId});
  held.push_back(added);
  return OK;
}

const Registration* Registry::findName(std::u16string_view name) const {
  auto found = names_.find(name);
  return found == names_.end() ? nullptr : &found->second;
}

bool Registry::visitNamesAfter(std::u16string_view after, bool fromStart,
                               const std::function<bool(const std::u16string&)>& visit) const {
  auto it = fromStart ? names_.begin() : names_.upper_bound(after);
  for (; it != names_.end(); ++it) {
    if (!visit(it->first)) return true;
  }
  return false;
}

bool Registry::visitAfter(
    std::u16string_view after, bool fromStart,
    const std::function<bool(const std::u16string&, const Registration&)>& visit) const {
  auto it = fromStart ? names_.begin() : names_.upper_bound(after);
  for (; it != names_.end(); ++it) {
    if (!visit(it->first, it->second)) return true;
  }
  return false;
}

void Registry::visitNamesOf(ConnectionId connection,
                            const std::function<void(const std::u16string&)>& visit) const {
  auto held = byConnection_.find(connection);
  if (held == byConnection_.end()) return;
  for (NameMap::iterator name : held->second) visit(name->first);
}

void Registry::removeConnection(ConnectionId connection) {
  auto held = byConnection_.find(connection);
  if (held == byConnection_.end()) return;
  // Erasing one map element leaves iterators to the others valid, so the remaining stored
  // positions can still be used.
  for (NameMap::iterator name : held->second) names_.erase(name);
  byConnection_.erase(held);
}

size_t Registry::namesOf(ConnectionId connection) const {
  auto held = byConnection_.find(connection);
  return held == byConnection_.end() ? 0 : held->second.size();
}

}  // namespace ipcpoke
