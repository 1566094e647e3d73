/*
 * Passes memory requests on to process_allocator while tracking live blocks, live bytes and the
 * largest request, and refuses requests past limits set by the test. The context pointer is the
 * TestAllocator itself, so it must outlive every Allocator taken from it.
 */
#include "support/test_allocator.h"

namespace vantrel::engine::testing {
namespace {

TestAllocator& self(void* ctx) { return *static_cast<TestAllocator*>(ctx); }

bool should_fail(TestAllocator& a, size_t len) {
  uint64_t seen = a.largest_request.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this length is stored or another thread
  // has stored one at least as large.
  while (len > seen &&
         !a.largest_request.compare_exchange_weak(seen, len, std::memory_order_relaxed)) {
  }
  // fetch_add returns the count before this call: fail_from 2 lets two calls through and refuses
  // the third onward. Refused calls and resizes count too.
  return a.calls.fetch_add(1, std::memory_order_relaxed) >=
             a.fail_from.load(std::memory_order_relaxed) ||
         len > a.fail_above.load(std::memory_order_relaxed);
}

void* test_allocate(void* ctx, size_t len, size_t align) {
  if (should_fail(self(ctx), len)) return nullptr;
  void* p = process_allocator().allocate(len, align);
  if (p != nullptr) {
    self(ctx).live_blocks.fetch_add(1, std::memory_order_relaxed);
    self(ctx).live_bytes.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
  }
  return p;
}

bool test_resize(void* ctx, void* ptr, size_t old_len, size_t new_len, size_t align) {
  if (should_fail(self(ctx), new_len)) return false;
  if (!process_allocator().resize(ptr, old_len, new_len, align)) return false;
  self(ctx).live_bytes.fetch_add(static_cast<int64_t>(new_len) - static_cast<int64_t>(old_len),
                                 std::memory_order_relaxed);
  return true;
}

void test_free(void* ctx, void* ptr, size_t len, size_t align) {
  self(ctx).live_blocks.fetch_sub(1, std::memory_order_relaxed);
  self(ctx).live_bytes.fetch_sub(static_cast<int64_t>(len), std::memory_order_relaxed);
  process_allocator().free(ptr, len, align);
}

constexpr AllocatorOps kTestOps = {test_allocate, test_resize, test_free};

}  // namespace

Allocator TestAllocator::allocator() { return Allocator{this, &kTestOps}; }

}  // namespace vantrel::engine::testing
