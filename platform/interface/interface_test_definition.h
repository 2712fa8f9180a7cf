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
i32(v: int32) -> (r: int32) = 1;
u32(v: uint32) -> (r: uint32) = 2;
i64(v: int64) -> (r: int64) = 3;
flag(v: bool) -> (r: bool) = 4;
real(v: double) -> (r: double) = 5;
text(v: string) -> (r: string) = 6;
maybe(v: string?) -> (r: string?) = 7;
none(v: binder) -> (r: binder) = 8;
raw(v: bytes) -> (r: bytes) = 9;
list(v: int32[]) -> (r: int32[]) = 10;
outer(v: Outer) -> (r: Outer) = 11;
texts(v: string[][]) -> (r: string[][]) = 12;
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
