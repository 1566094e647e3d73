// VANTREL_ASSERT checks a contract: a precondition written at a declaration,
// or a branch that the code around it rules out. Debug builds (the sanitizer
// builds among them) stop at a broken contract and name its place. Other
// builds never evaluate the condition; where memory is at stake the code
// after the assertion still handles the case safely.
#ifndef VANTREL_ENGINE_CONTRACT_H_
#define VANTREL_ENGINE_CONTRACT_H_

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vantrel::engine {

// Writes "<file>:<line>: broken contract: <condition>" to stderr and aborts.
// Plain write(2) calls only: a contract may break in a child of fork() or
// with the allocator's lock held.
[[noreturn]] inline void contract_broken(const char* condition, const char* file,
                                         int line) noexcept {
  char digits[12];
  char* d = digits + sizeof digits;
  unsigned v = line > 0 ? static_cast<unsigned>(line) : 0;
  do {
    *--d = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto put = [](const char* s, size_t n) { (void)!::write(STDERR_FILENO, s, n); };
  put(file, std::strlen(file));
  put(":", 1);
  put(d, static_cast<size_t>(digits + sizeof digits - d));
  put(": broken contract: ", 19);
  put(condition, std::strlen(condition));
  put("\n", 1);
  std::abort();
}

}  // namespace vantrel::engine

namespace vantrel::engine {
#ifdef NDEBUG
inline constexpr bool kContractsChecked = false;
#else
inline constexpr bool kContractsChecked = true;
#endif
}  // namespace vantrel::engine

#ifdef NDEBUG
// Still parsed, so a condition cannot rot, but never evaluated.
#define VANTREL_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#else
#define VANTREL_ASSERT(condition)                                                      \
  ((condition) ? static_cast<void>(0)                                                  \
               : ::vantrel::engine::contract_broken(#condition, __FILE__, __LINE__))
#endif

#endif  // VANTREL_ENGINE_CONTRACT_H_
