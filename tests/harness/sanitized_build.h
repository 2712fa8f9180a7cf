// SANITIZED_BUILD: true in an AddressSanitizer or ThreadSanitizer build. Their runtimes keep freed
// memory in a quarantine or shadow it many times over (resident memory then measures the
// sanitizer, not the code) and open descriptors of their own, so tests that bound either say so
// and leave that bound out.
#ifndef IPCPOKE_TESTS_HARNESS_SANITIZED_BUILD_H_
#define IPCPOKE_TESTS_HARNESS_SANITIZED_BUILD_H_

namespace ipcpoke::harness {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_SANITIZED_BUILD_H_
