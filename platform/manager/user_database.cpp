/*
 * Turns names and numbers from configuration text into system ids. Each lookup lends a local
 * record and buffer to a reentrant C library call, then copies out what it needs before both go
 * away.
 */
#include "manager/user_database.h"

#include <grp.h>
#include <pwd.h>

#include <cstdint>
#include <vector>

#include "ipcpoke/decimal.h"

namespace ipcpoke {

bool parseNumericId(std::string_view text, unsigned* id) {
  uint64_t value = 0;
  // 4294967295 has ten digits, so longer text is refused unparsed, even when zeros pad it:
  // 00000000001 fails.
  if (text.size() > 10 || !parseDecimal(text, &value)) return false;
  if (value >= 0xFFFFFFFFul) return false;
  *id = unsigned(value);
  return true;
}

namespace {

// getpwnam_r and getgrnam_r want a buffer; entries longer than this are not names anyone types.
constexpr size_t ENTRY_BUFFER = 16384;

bool takeUser(int result, const passwd* found, UserEntry* entry) {
  // A missing user gives result 0 with a null pointer, so both are checked; an entry too big for
  // the buffer fails with ERANGE.
  if (result != 0 || found == nullptr) return false;
  entry->name = found->pw_name;
  entry->uid = found->pw_uid;
  entry->gid = found->pw_gid;
  return true;
}

}  // namespace

bool findUserByName(const std::string& name, UserEntry* entry) {
  passwd record;
  passwd* found = nullptr;
  std::vector<char> buffer(ENTRY_BUFFER);
  int result = getpwnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
  return takeUser(result, found, entry);
}

bool findUserById(uid_t uid, UserEntry* entry) {
  passwd record;
  passwd* found = nullptr;
  std::vector<char> buffer(ENTRY_BUFFER);
  int result = getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
  return takeUser(result, found, entry);
}

bool findGroupByName(const std::string& name, gid_t* gid) {
  group record;
  group* found = nullptr;
  std::vector<char> buffer(ENTRY_BUFFER);
  // Only the number is kept, so nothing points into the buffer after return.
  if (getgrnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

}  // namespace ipcpoke
