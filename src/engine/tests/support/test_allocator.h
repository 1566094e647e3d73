// An allocator over the process allocator that fails on request: every
// allocation or in-place resize numbered >= fail_from (counting from 0)
// fails, so a test can walk an operation through each of its allocations,
// and so does every one longer than fail_above bytes, as under an address
// space limit. It also counts the blocks and bytes held and keeps the
// longest block asked for, for tests of buffer sizes and of what is kept.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_TEST_ALLOCATOR_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_TEST_ALLOCATOR_H_

#include <atomic>
#include <cstdint>

#include "engine/platform/allocator.h"

namespace vantrel::engine::testing {

struct TestAllocator {
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> fail_from{INT64_MAX};
  std::atomic<uint64_t> fail_above{UINT64_MAX};
  std::atomic<int64_t> live_blocks{0};
  std::atomic<int64_t> live_bytes{0};
  // The longest block that allocate or resize was asked for.
  std::atomic<uint64_t> largest_request{0};

  Allocator allocator();
};

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_TEST_ALLOCATOR_H_
