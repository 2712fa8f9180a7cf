/*
 * Judges a caller's stat result by owner first and mode second, so a foreign owner is reported
 * even if others may write.
 */
#include "manager/file_trust.h"

#include <unistd.h>

namespace ipcpoke {

bool trustedOwner(uid_t owner) { return owner == geteuid() || owner == 0; }

std::string distrustOf(const struct stat& info, StickyDirectory sticky) {
  if (!trustedOwner(info.st_uid)) {
    return "owned by uid " + std::to_string(info.st_uid) + ", not by this user or root";
  }
  bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // With TRUSTED, a root-owned 01777 directory passes, but 0777 is refused.
  bool stickyExcused =
      sticky == StickyDirectory::TRUSTED && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
  if (othersWrite && !stickyExcused) return "writable by other users";
  return "";
}

}  // namespace ipcpoke
