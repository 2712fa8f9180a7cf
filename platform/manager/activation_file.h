// Activation files: how to start the service that provides a name on its first lookup.
//
//     [Service]
//     Names = org.example.Weather org.example.Forecast
//     Exec = /usr/libexec/weather-service --quiet
//     User = weather
//     Group = weather          (optional: the user's own group by default)
//     # or, when the manager runs under systemd:
//     SystemdUnit = weather.service
//
// Exec is an absolute path and its arguments, split at spaces; a double-quoted word may hold
// spaces. A file gives Exec or SystemdUnit, not both. Without User the service runs as the
// manager's own user. The user and group are resolved when the file is read, so a start never
// reads the user database, and a name two files claim is an error of the later file.
//
// Thread-safety: a ServiceCatalog is a value; fill it, then share it read-only.
#ifndef IPCPOKE_MANAGER_ACTIVATION_FILE_H_
#define IPCPOKE_MANAGER_ACTIVATION_FILE_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ipcpoke {

struct ActivatableService {
  std::string file;  // the path it was read from, which also names it in the log
  std::vector<std::u16string> names;
  std::vector<std::string> exec;  // argv; empty with a systemdUnit
  std::string systemdUnit;
  bool hasUser = false;
  std::string user;  // as written, for the log
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the user's supplementary groups
};

class ServiceCatalog {
 public:
  // Parses one file and adds its service. False with `*error` as "FILE:LINE: message", leaving
  // the catalog as it was.
  bool addFile(const std::string& file, std::string_view text, std::string* error);

  // The service that provides `name`, or null.
  const ActivatableService* find(std::u16string_view name) const;
  const std::vector<ActivatableService>& services() const { return services_; }
  // Every name an activation file provides, in order.
  const std::map<std::u16string, size_t, std::less<>>& names() const { return byName_; }

 private:
  std::vector<ActivatableService> services_;
  std::map<std::u16string, size_t, std::less<>> byName_;  // to the index in services_
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_ACTIVATION_FILE_H_
