// The C++ a definition becomes: a header with the structures, the interface's constants, the
// client proxy and the service stub, and a source file with their code (docs/interfaces.md,
// "Generated code").
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_INTERFACE_CPP_GENERATOR_H_
#define IPCPOKE_INTERFACE_CPP_GENERATOR_H_

#include <string>
#include <string_view>

#include "ipcpoke/interface_definition.h"

namespace ipcpoke {

struct GeneratedCode {
  std::string header;
  std::string source;
};

// `text` is the definition as parsed into `definition`, published by the stub as it is;
// `headerName` is what the source includes; `sourceName` names the definition in the comments.
GeneratedCode generateCpp(const InterfaceDefinition& definition, std::string_view text,
                          std::string_view headerName, std::string_view sourceName);

}  // namespace ipcpoke

#endif  // IPCPOKE_INTERFACE_CPP_GENERATOR_H_
