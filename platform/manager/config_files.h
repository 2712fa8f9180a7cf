// Configuration files: which files of a kind the manager reads, in which order, and reading them
// all at once into a ManagerConfig, which the manager then swaps in whole or not at all.
//
// Directories are given in order: the package directory (/usr/share/ipcpoke/...), the
// administrator's (/etc/ipcpoke/...), then any given on the command line. A file of the same name
// in a later directory replaces the earlier one; the files left are read in the byte order of
// their names, so the order never depends on the directory a file came from. A system directory
// that does not exist holds no files; one named on the command line must exist. One that cannot
// be read is an error.
//
// Trust: each directory and each file read must be owned by the manager's uid or root and be
// writable by neither its group nor others (file_trust.h; a sticky directory is no excuse here,
// since others could still add files to it); anything else is an error of the configuration,
// "PATH: owned by uid N, not by this user or root; refusing to read it" or "PATH: writable by
// other users; refusing to read it". A symlink, for a directory or a file, is followed, and what
// it leads to is judged, as it is what would be read. The directories above each one are not
// judged: they are the administrator's choice, as for the socket.
//
// Thread-safety: pure functions over the file system.
#ifndef IPCPOKE_MANAGER_CONFIG_FILES_H_
#define IPCPOKE_MANAGER_CONFIG_FILES_H_

#include <string>
#include <vector>

#include "manager/activation_file.h"
#include "manager/policy.h"

namespace ipcpoke {

constexpr const char* PACKAGE_POLICY_DIR = "/usr/share/ipcpoke/policy.d";
constexpr const char* ADMIN_POLICY_DIR = "/etc/ipcpoke/policy.d";
constexpr const char* PACKAGE_SERVICE_DIR = "/usr/share/ipcpoke/services";
constexpr const char* ADMIN_SERVICE_DIR = "/etc/ipcpoke/services";

struct ConfigDirectory {
  std::string path;
  bool mustExist = false;  // named on the command line, so its absence is an error
};

struct ConfigDirectories {
  std::vector<ConfigDirectory> policy;
  std::vector<ConfigDirectory> services;
};

// The system's directories, then `extraPolicy` and `extraServices` in order, which must exist.
ConfigDirectories systemDirectories(const std::vector<std::string>& extraPolicy,
                                    const std::vector<std::string>& extraServices);

// The paths of the files ending in `suffix` that `directories` hold, after replacement, in order.
// False with `*error` ("DIR: message") for a directory that cannot be read, is not trusted, or
// must exist and does not.
bool listConfigFiles(const std::vector<ConfigDirectory>& directories, const std::string& suffix,
                     std::vector<std::string>* paths, std::string* error);

struct ManagerConfig {
  Policy policy;
  ServiceCatalog services;
  size_t policyFiles = 0;
  size_t serviceFiles = 0;
};

// Reads every policy and activation file. False with `*errors` holding one "FILE:LINE: message"
// (or "FILE: message", for what is wrong with the whole file or directory) per line for each
// file or directory that has an error; `*config` is then left unspecified.
bool loadManagerConfig(const ConfigDirectories& directories, ManagerConfig* config,
                       std::string* errors);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_CONFIG_FILES_H_
