// A file whose byte at offset k is a function of k, for read tests that
// check every byte they got.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_PATTERN_FILE_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_PATTERN_FILE_H_

#include <cstdint>
#include <string>

#include "engine/platform/file.h"

namespace vantrel::engine::testing {

inline uint8_t pattern_byte(uint64_t offset) {
  return static_cast<uint8_t>((offset * 131) ^ (offset >> 8) ^ (offset >> 16));
}

// Writes `size` pattern bytes to `path` and opens the file read-only.
Fd make_pattern_file(const std::string& path, uint64_t size);

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_PATTERN_FILE_H_
