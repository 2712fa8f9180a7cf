#include "manager/config_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace ipcpoke {
namespace {

// A policy or activation file is a few lines; one past this is not one.
constexpr size_t MAX_FILE_BYTES = 1 << 20;

bool readFile(const std::string& path, std::string* text, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ":0: cannot open: " + std::strerror(errno);
    return false;
  }
  text->clear();
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ":0: cannot read: " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(buffer, size_t(got));
    if (text->size() > MAX_FILE_BYTES) {
      *error = path + ":0: larger than 1 MiB";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

void addError(std::string* errors, const std::string& line) {
  *errors += line;
  *errors += '\n';
}

}  // namespace

ConfigDirectories systemDirectories(const std::vector<std::string>& extraPolicy,
                                    const std::vector<std::string>& extraServices) {
  ConfigDirectories directories;
  directories.policy = {PACKAGE_POLICY_DIR, ADMIN_POLICY_DIR};
  directories.policy.insert(directories.policy.end(), extraPolicy.begin(), extraPolicy.end());
  directories.services = {PACKAGE_SERVICE_DIR, ADMIN_SERVICE_DIR};
  directories.services.insert(directories.services.end(), extraServices.begin(),
                              extraServices.end());
  return directories;
}

bool listConfigFiles(const std::vector<std::string>& directories, const std::string& suffix,
                     std::vector<std::string>* paths, std::string* error) {
  std::map<std::string, std::string> byName;  // ordered by file name
  for (const std::string& directory : directories) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
      if (errno == ENOENT) continue;
      *error = directory + ":0: cannot read the directory: " + std::strerror(errno);
      return false;
    }
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      // Hidden files are editors' and package managers' leftovers, not configuration.
      if (name.empty() || name[0] == '.' || name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      std::string path = directory + "/" + name;
      struct stat info;
      if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      byName[name] = path;
    }
    closedir(listing);
  }
  paths->clear();
  for (auto& entry : byName) paths->push_back(std::move(entry.second));
  return true;
}

bool loadManagerConfig(const ConfigDirectories& directories, ManagerConfig* config,
                       std::string* errors) {
  errors->clear();
  std::string error;
  std::vector<std::string> files;
  if (!listConfigFiles(directories.policy, ".conf", &files, &error)) {
    addError(errors, error);
  } else {
    config->policyFiles = files.size();
    for (const std::string& path : files) {
      std::string text;
      if (!readFile(path, &text, &error) || !config->policy.addFile(path, text, &error)) {
        addError(errors, error);
      }
    }
  }
  if (!listConfigFiles(directories.services, ".service", &files, &error)) {
    addError(errors, error);
  } else {
    config->serviceFiles = files.size();
    for (const std::string& path : files) {
      std::string text;
      if (!readFile(path, &text, &error) || !config->services.addFile(path, text, &error)) {
        addError(errors, error);
      }
    }
  }
  return errors->empty();
}

}  // namespace ipcpoke
