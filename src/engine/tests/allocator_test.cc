#include "engine/platform/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace vantrel::engine {
namespace {

TEST(ProcessAllocator, HonoursAlignmentForSmallAndLargeBlocks) {
  Allocator a = process_allocator();
  for (size_t len : {size_t{1}, size_t{100}, size_t{5000}, size_t{2} << 20}) {
    for (size_t align : {size_t{1}, size_t{8}, size_t{16}, size_t{64}, size_t{4096}}) {
      void* p = a.allocate(len, align);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << len << " " << align;
      std::memset(p, 0xab, len);
      a.free(p, len, align);
    }
  }
}

TEST(ProcessAllocator, ResizeInPlaceNeverMovesTheBlock) {
  Allocator a = process_allocator();
  void* big = a.allocate(2 << 20, 1);
  // Shrinking a mapping within its own kind always stays in place.
  EXPECT_TRUE(a.resize(big, 2 << 20, (1 << 20) + 5, 1));
  // A block that would change kind cannot stay where it is.
  EXPECT_FALSE(a.resize(big, (1 << 20) + 5, 100, 1));
  a.free(big, (1 << 20) + 5, 1);
  void* small = a.allocate(100, 1);
  EXPECT_TRUE(a.resize(small, 100, 50, 1));
  a.free(small, 50, 1);
}

TEST(ProcessAllocator, AnImpossibleRequestFails) {
  Allocator a = process_allocator();
  EXPECT_EQ(a.allocate(SIZE_MAX - 10, 1), nullptr);
  EXPECT_EQ(a.allocate(size_t{1} << 62, 1), nullptr);
}

}  // namespace
}  // namespace vantrel::engine
