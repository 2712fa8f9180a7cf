/*
 * Creates a uniquely named temporary directory on construction and deletes its tree on
 * destruction; a failed creation leaves path_ empty, which makes the destructor do nothing.
 */
#include "support/scratch_directory.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace ipcpoke::support {

ScratchDirectory::ScratchDirectory(const std::string& stem) {
  std::error_code error;
  std::string pattern = std::filesystem::temp_directory_path(error).string() + "/" + stem + "-XXXXXX";
  if (!error && mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace ipcpoke::support
