#include "manager/config_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "manager/file_trust.h"

namespace ipcpoke {
namespace {

// A policy or activation file is a few lines; one past this is not one.
constexpr size_t MAX_FILE_BYTES = 1 << 20;

// Refuses what others could have written: the reason, as an error of `path`, or empty.
std::string distrustError(const std::string& path, const struct stat& info) {
  std::string distrust = distrustOf(info, StickyDirectory::DISTRUSTED);
  return distrust.empty() ? distrust : path + ": " + distrust + "; refusing to read it";
}

// Reads the file at `path`, judging what was opened, so a file swapped after the listing is
// judged too. Non-blocking, so a FIFO put in its place cannot hold the open.
bool readFile(const std::string& path, std::string* text, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = path + ": cannot stat: " + std::strerror(errno);
    close(fd);
    return false;
  }
  *error = S_ISREG(info.st_mode) ? distrustError(path, info) : path + ": not a regular file";
  if (!error->empty()) {
    close(fd);
    return false;
  }
  text->clear();
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": cannot read: " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(buffer, size_t(got));
    if (text->size() > MAX_FILE_BYTES) {
      *error = path + ": larger than 1 MiB";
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
  directories.policy = {{PACKAGE_POLICY_DIR}, {ADMIN_POLICY_DIR}};
  for (const std::string& path : extraPolicy) directories.policy.push_back({path, true});
  directories.services = {{PACKAGE_SERVICE_DIR}, {ADMIN_SERVICE_DIR}};
  for (const std::string& path : extraServices) directories.services.push_back({path, true});
  return directories;
}

bool listConfigFiles(const std::vector<ConfigDirectory>& directories, const std::string& suffix,
                     std::vector<std::string>* paths, std::string* error) {
  std::map<std::string, std::string> byName;  // ordered by file name
  for (const ConfigDirectory& directory : directories) {
    const std::string& where = directory.path;
    int fd = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && !directory.mustExist) continue;
      *error =
          where + ": " +
          (errno == ENOENT ? std::string("no such directory")
                           : "cannot read the directory: " + std::string(std::strerror(errno)));
      return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
      *error = where + ": cannot stat the directory: " + std::strerror(errno);
      close(fd);
      return false;
    }
    *error = distrustError(where, info);
    DIR* listing = error->empty() ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
      if (error->empty()) *error = where + ": cannot read the directory: " + std::strerror(errno);
      close(fd);
      return false;
    }
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      // Hidden files are editors' and package managers' leftovers, not configuration.
      if (name.empty() || name[0] == '.' || name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      struct stat entryInfo;
      if (fstatat(dirfd(listing), name.c_str(), &entryInfo, 0) != 0 ||
          !S_ISREG(entryInfo.st_mode)) {
        continue;
      }
      byName[name] = where + "/" + name;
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
