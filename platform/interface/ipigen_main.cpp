// ipcpoke-ipigen: writes the C++ proxy and stub of one interface definition.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "interface/cpp_generator.h"
#include "ipcpoke/interface_definition.h"
#include "ipcpoke/string8.h"
#include "ipcpoke/text_output.h"

using namespace ipcpoke;

namespace {

constexpr const char* PROGRAM = "ipcpoke-ipigen";
constexpr const char* VERSION = IPCPOKE_VERSION;
constexpr int EXIT_USAGE = 2;

const char* const USAGE_LINES[] = {
    "Usage: ipcpoke-ipigen [--output-dir DIR] FILE.ipi",
    "",
    "Reads the interface definition FILE.ipi and writes its C++ client proxy and service stub",
    "as DIR/FILE_interface.h and DIR/FILE_interface.cpp. An error in the definition is reported",
    "as FILE:LINE:COLUMN: message, and nothing is written.",
    "",
    "Options:",
    "  --output-dir DIR   where the files go (default: the current directory)",
    "  -h, --help         show this text and exit",
    "  --version          show the version and exit",
    "",
    "Exit status: 0 when the files are written, 1 for an error in the definition or a file that",
    "cannot be read or written, 2 a usage error.",
};

int usageError(const std::string& message) {
  aerr << PROGRAM << ": " << String8(message.c_str()) << endl;
  aerr << "Try '" << PROGRAM << " --help'." << endl;
  return EXIT_USAGE;
}

int failure(const std::string& message) {
  aerr << PROGRAM << ": " << String8(message.c_str()) << endl;
  return 1;
}

// Leaves a file that already holds `contents` alone, so a build does not recompile what did not
// change; otherwise writes a temporary beside it and renames it over, so a reader never sees half.
bool writeFile(const std::string& path, const std::string& contents, std::string* error) {
  std::ifstream existing(path, std::ios::binary);
  if (existing) {
    std::ostringstream old;
    old << existing.rdbuf();
    if (old.str() == contents) return true;
  }
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << contents;
    out.flush();
    if (!out) {
      *error = "cannot write " + temporary + ": " + strerror(errno);
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string outputDir = ".";
  std::string input;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      for (const char* line : USAGE_LINES) aout << line << endl;
      return 0;
    }
    if (word == "--version") {
      aout << PROGRAM << " " << VERSION << endl;
      return 0;
    }
    if (word == "--output-dir") {
      if (i + 1 >= argc) return usageError("option '--output-dir' needs a DIR");
      outputDir = argv[++i];
    } else if (word.rfind("--output-dir=", 0) == 0) {
      outputDir = word.substr(13);
    } else if (!word.empty() && word[0] == '-') {
      return usageError("unknown option '" + word + "'");
    } else if (!input.empty()) {
      return usageError("unexpected argument '" + word + "'");
    } else {
      input = word;
    }
  }
  if (input.empty()) return usageError("no definition file given");

  std::ifstream in(input, std::ios::binary);
  if (!in) return failure("cannot read " + input + ": " + strerror(errno));
  std::ostringstream read;
  read << in.rdbuf();
  std::string text = read.str();

  InterfaceDefinition definition;
  DefinitionError error;
  if (parseInterfaceDefinition(text, input, &definition, &error) != OK) {
    aerr << String8(error.toString().c_str()) << endl;
    return 1;
  }
  std::string base = input.substr(input.find_last_of('/') == std::string::npos
                                      ? 0
                                      : input.find_last_of('/') + 1);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".ipi") == 0) base.resize(base.size() - 4);
  std::string headerName = base + "_interface.h";
  GeneratedCode code = generateCpp(definition, text, headerName, base + ".ipi");
  std::string message;
  if (!writeFile(outputDir + "/" + headerName, code.header, &message) ||
      !writeFile(outputDir + "/" + base + "_interface.cpp", code.source, &message)) {
    return failure(message);
  }
  return 0;
}
