// What the rest of the Manager asks of a peer's state: who it is, and whether it is still served.
#include "manager/peer_state.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace ipcpoke {

PolicySubject Manager::subjectOf(const Connection& connection) {
  PolicySubject subject;
  subject.uid = connection.uid;
  subject.gid = connection.gid;
  subject.groups = [&connection]() {
    if (!connection.groupsRead) {
      connection.groupsRead = true;
      int fd = connection.peer.fd();
      std::vector<gid_t> groups(64);
      socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
        if (errno != ERANGE) return connection.groups;
        groups.resize(size / sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
          return connection.groups;
        }
      }
      groups.resize(size / sizeof(gid_t));
      connection.groups = std::move(groups);
    }
    return connection.groups;
  };
  return subject;
}

pid_t Manager::pidOf(const Connection& connection) { return connection.pid; }
bool Manager::isDead(const Connection& connection) { return connection.dead; }

Manager::Connection* Manager::findConnection(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end() || found->second->dead) return nullptr;
  return found->second.get();
}

}  // namespace ipcpoke
