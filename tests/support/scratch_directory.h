// ScratchDirectory: a fresh directory under the system's temporary directory, for one test's or
// one benchmark's sockets, logs and files; removed, with everything in it, when the object goes.
//
// Ownership: owns the directory. path() is empty when it could not be made.
// Thread-safety: none needed; the path never changes.
#ifndef IPCPOKE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
#define IPCPOKE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_

#include <string>

namespace ipcpoke::support {

class ScratchDirectory {
 public:
  // `stem` starts the directory's name, so a leftover shows who made it.
  explicit ScratchDirectory(const std::string& stem = "ipcpoke");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
