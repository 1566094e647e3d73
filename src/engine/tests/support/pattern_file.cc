/*
 * Fills a buffer with pattern_byte, writes it to the path and reopens that file read-only, without
 * checking the open here.
 */
#include "support/pattern_file.h"

#include <fcntl.h>

#include <vector>

#include "support/test_dir.h"

namespace vantrel::engine::testing {

Fd make_pattern_file(const std::string& path, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t k = 0; k < size; ++k) bytes[k] = pattern_byte(k);
  write_file(path, bytes);
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace vantrel::engine::testing
