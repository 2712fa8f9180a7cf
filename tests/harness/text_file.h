// Whole files as text, for the tests that write a private system's configuration and read back
// what its processes wrote.
//
// Thread-safety: stateless.
#ifndef IPCPOKE_TESTS_HARNESS_TEXT_FILE_H_
#define IPCPOKE_TESTS_HARNESS_TEXT_FILE_H_

#include <string>

namespace ipcpoke::harness {

// Replaces the file at `path` with `text`, creating it when it is not there.
void writeFile(const std::string& path, const std::string& text);
// The whole of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_TEXT_FILE_H_
