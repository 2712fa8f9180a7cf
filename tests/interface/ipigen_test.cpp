// The generator as a build runs it: what it writes for a good definition, and for each kind of
// error the FILE:LINE:COLUMN message, exit status 1 and no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/child_process.h"
#include "support/scratch_directory.h"

namespace ipcpoke {
namespace {

constexpr int DEADLINE_MS = 30000;

harness::ProcessResult runGenerator(const std::vector<std::string>& args) {
  harness::SpawnRequest request;
  request.path = IPCPOKE_IPIGEN_BINARY;
  request.args = args;
  return harness::runProcess(request, DEADLINE_MS);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(IpigenTest, ErrorsFailWithTheirPositionAndWriteNothing) {
  support::ScratchDirectory scratch("ipcpoke-ipigen");
  struct Case {
    const char* text;
    const char* error;  // after "PATH:"
  };
  const Case cases[] = {
      {"interface I;\nadd(a: Strnig) = 1;\n", "2:8: unknown type 'Strnig'"},
      {"interface I;\nadd() = 1;\nsub() = 1;\n", "3:9: duplicate code 1: method 'sub' has the code of line 2"},
      {"interface I;\nadd() = 1;\nadd() = 2;\n", "3:1: duplicate name 'add'"},
      {"interface I;\nadd() = 0x5F4E5446;\n",
       "2:9: reserved code 0x5F4E5446: the codes 0x5F000000 to 0x5FFFFFFF belong to the platform"},
      {"interface I;\n  my_method() = 1;\n",
       "2:3: bad name 'my_method': a name is a letter followed by letters and digits"},
      {"interface I;\nadd(delete: int32) = 1;\n", "2:5: bad name 'delete': it is reserved"},
      {"interface I\n", "2:1: expected ';' after the interface name, found the end of the text"},
  };
  for (const Case& c : cases) {
    std::string path = scratch.path() + "/broken.ipi";
    writeText(path, c.text);
    harness::ProcessResult got = runGenerator({"--output-dir", scratch.path(), path});
    EXPECT_EQ(got.err, path + ":" + c.error + "\n") << c.text;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 1) << c.text;
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/broken_interface.h")) << c.text;
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/broken_interface.cpp")) << c.text;
  }
  harness::ProcessResult missing = runGenerator({scratch.path() + "/none.ipi"});
  EXPECT_EQ(missing.err,
            "ipcpoke-ipigen: cannot read " + scratch.path() + "/none.ipi: No such file or directory\n");
  EXPECT_EQ(missing.status, 1);
  harness::ProcessResult none = runGenerator({});
  EXPECT_EQ(none.err, "ipcpoke-ipigen: no definition file given\nTry 'ipcpoke-ipigen --help'.\n");
  EXPECT_EQ(none.status, 2);
}

TEST(IpigenTest, WritesHeaderAndSourceNamedAfterTheFile) {
  support::ScratchDirectory scratch("ipcpoke-ipigen");
  std::string path = scratch.path() + "/tiny.ipi";
  writeText(path, "interface a.b.ITiny;\nping() = 1;\n");
  harness::ProcessResult got = runGenerator({"--output-dir=" + scratch.path(), path});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  std::ifstream header(scratch.path() + "/tiny_interface.h");
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("namespace a {\nnamespace b {"), std::string::npos);
  EXPECT_NE(text.find("class ITinyStub : public ::ipcpoke::Service {"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(scratch.path() + "/tiny_interface.cpp"));
}

}  // namespace
}  // namespace ipcpoke
