// SANITIZED_BUILD: true in an AddressSanitizer build. Its runtime keeps freed memory in a
// quarantine (resident memory then measures the sanitizer, not the code) and opens descriptors of
// its own, so tests that bound either say so and leave that bound out.
#ifndef IPCPOKE_TESTS_HARNESS_SANITIZED_BUILD_H_
#define IPCPOKE_TESTS_HARNESS_SANITIZED_BUILD_H_

namespace ipcpoke::harness {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_SANITIZED_BUILD_H_
