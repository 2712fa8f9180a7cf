// The user and group database as the manager's configuration files need it: a name or uid to
// the user's ids, a group's name to its gid. Read when a file is parsed, never per request.
//
// Thread-safety: any thread (the reentrant getpw*_r and getgr*_r calls).
#ifndef IPCPOKE_MANAGER_USER_DATABASE_H_
#define IPCPOKE_MANAGER_USER_DATABASE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ipcpoke {

// A uid or gid written as a number: decimal digits only, below 4294967295, which as (uid_t)-1
// names no one. False for anything else, so that a number too large for an id is an error
// rather than another id.
bool parseNumericId(std::string_view text, unsigned* id);

struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the user's own group
};

// False, leaving `*entry` as it was, when the database has no such user or cannot be read.
bool findUserByName(const std::string& name, UserEntry* entry);
bool findUserById(uid_t uid, UserEntry* entry);
// False, leaving `*gid` as it was, when the database has no such group or cannot be read.
bool findGroupByName(const std::string& name, gid_t* gid);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_USER_DATABASE_H_
