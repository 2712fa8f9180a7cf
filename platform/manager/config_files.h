// Configuration files: which files of a kind the manager reads, in which order, and reading them
// all at once into a ManagerConfig, which the manager then swaps in whole or not at all.
//
// Directories are given in order: the package directory (/usr/share/ipcpoke/...), the
// administrator's (/etc/ipcpoke/...), then any given on the command line. A file of the same name
// in a later directory replaces the earlier one; the files left are read in the byte order of
// their names, so the order never depends on the directory a file came from. A directory that
// does not exist holds no files; one that cannot be read is an error.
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

struct ConfigDirectories {
  std::vector<std::string> policy;
  std::vector<std::string> services;
};

// The system's directories, then `extraPolicy` and `extraServices` in order.
ConfigDirectories systemDirectories(const std::vector<std::string>& extraPolicy,
                                    const std::vector<std::string>& extraServices);

// The paths of the files ending in `suffix` that `directories` hold, after replacement, in order.
// False with `*error` for a directory that exists and cannot be read.
bool listConfigFiles(const std::vector<std::string>& directories, const std::string& suffix,
                     std::vector<std::string>* paths, std::string* error);

struct ManagerConfig {
  Policy policy;
  ServiceCatalog services;
  size_t policyFiles = 0;
  size_t serviceFiles = 0;
};

// Reads every policy and activation file. False with `*errors` holding one "FILE:LINE: message"
// per line for each file that has an error; `*config` is then left unspecified.
bool loadManagerConfig(const ConfigDirectories& directories, ManagerConfig* config,
                       std::string* errors);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_CONFIG_FILES_H_
