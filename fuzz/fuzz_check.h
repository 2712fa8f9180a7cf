// FUZZ_CHECK: the fuzz targets' assertion. A broken invariant prints where and aborts, which
// libFuzzer reports as a crash and saves the input for; it is active in every build type.
//
// Thread-safety: a macro over fprintf and abort.
#ifndef IPCPOKE_FUZZ_FUZZ_CHECK_H_
#define IPCPOKE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

#endif  // IPCPOKE_FUZZ_FUZZ_CHECK_H_
