// The definition the interface library's tests share: one method per type, and one of several
// arguments.
#ifndef IPCPOKE_INTERFACE_INTERFACE_TEST_DEFINITION_H_
#define IPCPOKE_INTERFACE_INTERFACE_TEST_DEFINITION_H_

#include <gtest/gtest.h>

#include "ipcpoke/interface_definition.h"

namespace ipcpoke {

inline const char* const TEST_DEFINITION = R"(interface test.IAll;
struct Inner { flag: bool; tags: string?[]; }
struct Outer { id: int64; inner: Inner; list: Inner[]; }
i32(v: int32) -> (v: int32) = 1;
u32(v: uint32) -> (v: uint32) = 2;
i64(v: int64) -> (v: int64) = 3;
flag(v: bool) -> (v: bool) = 4;
real(v: double) -> (v: double) = 5;
text(v: string) -> (v: string) = 6;
maybe(v: string?) -> (v: string?) = 7;
none(v: binder) -> (v: binder) = 8;
raw(v: bytes) -> (v: bytes) = 9;
list(v: int32[]) -> (v: int32[]) = 10;
outer(v: Outer) -> (v: Outer) = 11;
texts(v: string[][]) -> (v: string[][]) = 12;
pair(a: int32, b: string) -> (sum: int32, name: string) = 13;
nothing() = 14;
)";

inline InterfaceDefinition testDefinition() {
  InterfaceDefinition definition;
  DefinitionError error;
  EXPECT_EQ(parseInterfaceDefinition(TEST_DEFINITION, "test.ipi", &definition, &error), OK)
      << error.toString();
  return definition;
}

}  // namespace ipcpoke

#endif  // IPCPOKE_INTERFACE_INTERFACE_TEST_DEFINITION_H_
