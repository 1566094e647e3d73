/*
 * Checks the pool of scratch nodes that an executor keeps, each node with a buffer and zstd
 * contexts created on demand. The pool tests take a node with scratch_acquire, grow or use it,
 * give it back through scratch_return or scratch_release, and acquire again. Because the pool
 * hands out the latest node first, that second acquire shows what was kept, freed or reset. Where
 * memory matters, a counting allocator sits under the executor or the node, and its live counts
 * must fall to zero at the end. Held nodes go back before the executor is destroyed, as its pool
 * frees them.
 */
#include "engine/scratch.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/scratch_growth.h"
#include "support/executor_ptr.h"
#include "support/test_allocator.h"

namespace vantrel::engine {
namespace {

using testing::make_executor;
using testing::TestAllocator;

TEST(Scratch, TheNodeReturnedLastIsTakenFirst) {
  auto ex = make_executor(2);
  ScratchNode* a = scratch_acquire(*ex).value();
  ScratchNode* b = scratch_acquire(*ex).value();
  EXPECT_NE(a, b);
  // A new node starts with no buffer and no contexts.
  EXPECT_EQ(a->capacity, 0u);
  EXPECT_EQ(a->cctx, nullptr);
  scratch_return(*ex, a);
  scratch_return(*ex, b);
  EXPECT_EQ(ex->pool_count, 2u);
  EXPECT_EQ(scratch_acquire(*ex).value(), b);
  EXPECT_EQ(scratch_acquire(*ex).value(), a);
  EXPECT_EQ(ex->pool_count, 0u);
  scratch_return(*ex, a);
  scratch_return(*ex, b);
}

TEST(Scratch, ThePoolKeepsAtMostLanesPlusOneNodes) {
  auto ex = make_executor(2);
  std::vector<ScratchNode*> held;
  // All six are acquired before one goes back; taking and returning them in turn would reuse a
  // single node. With 2 lanes the pool keeps 3 and the other three returns find it full.
  for (int i = 0; i < 6; ++i) held.push_back(scratch_acquire(*ex).value());
  for (ScratchNode* n : held) scratch_return(*ex, n);
  EXPECT_EQ(ex->pool_count, 3u);
}

TEST(Scratch, GrowthIsToExactlyTheSizeAndNeverShrinks) {
  auto ex = make_executor(1);
  ScratchNode* node = scratch_acquire(*ex).value();
  ASSERT_TRUE(scratch_grow_discarding(*node, 100));
  EXPECT_EQ(node->capacity, 100u);
  ASSERT_TRUE(scratch_grow_discarding(*node, 10));
  EXPECT_EQ(node->capacity, 100u) << "a longer buffer keeps its length";
  // Past the heap/mapping boundary of the allocator, and further.
  for (uint64_t size : {uint64_t{5000}, uint64_t{3} << 20, uint64_t{9} << 20}) {
    ASSERT_TRUE(scratch_grow_discarding(*node, size));
    EXPECT_EQ(node->capacity, size);
    // Writing the last byte shows that the whole reported capacity is usable memory.
    node->buffer[size - 1] = 1;
  }
  scratch_return(*ex, node);
}

TEST(Scratch, ReturnKeepsBuffersUpToFourMebibytes) {
  auto ex = make_executor(1);
  // The limit is inclusive. The first pass returns a buffer of exactly 4 MiB and gets it back; the
  // second grows that same buffer by one byte, and the return frees it while the node itself stays
  // pooled with capacity 0.
  for (uint64_t size : {uint64_t{4194304}, uint64_t{4194305}}) {
    ScratchNode* node = scratch_acquire(*ex).value();
    ASSERT_TRUE(scratch_grow_discarding(*node, size));
    scratch_return(*ex, node);
    ScratchNode* again = scratch_acquire(*ex).value();
    EXPECT_EQ(again, node);
    EXPECT_EQ(again->capacity, size == 4194304 ? size : 0) << size;
    EXPECT_EQ(again->buffer == nullptr, size != 4194304);
    scratch_return(*ex, again);
  }
}

// What a context at zstd's defaults makes of some input.
// Streaming decompression is the path that applies the window limit.
bool stream_decompresses(ZSTD_DCtx* dctx, const std::vector<uint8_t>& frame, size_t raw_len) {
  std::vector<uint8_t> out(raw_len);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  // A short output buffer keeps zstd off its whole-frame shortcut.
  while (produced < raw_len) {
    ZSTD_outBuffer o{out.data() + produced, std::min<size_t>(1024, raw_len - produced), 0};
    size_t rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc)) return false;
    produced += o.pos;
    // No output and no input left means the frame ended short of raw_len; without this exit the
    // loop would spin forever.
    if (o.pos == 0 && in.pos == in.size) return false;
  }
  return true;
}

std::vector<uint8_t> compress_with(ZSTD_CCtx* cctx, const std::vector<uint8_t>& src) {
  std::vector<uint8_t> out(ZSTD_compressBound(src.size()));
  // ZSTD_compress2 takes its settings from the context, so parameters left over from earlier use
  // change the bytes. The bound leaves room for any input in one call.
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), src.data(), src.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Scratch, ReleaseResetsTheContextsAndKeepsThem) {
  std::vector<uint8_t> src(1 << 17);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
  ZSTD_CCtx* fresh = ZSTD_createCCtx();
  // The reference comes from a context nobody has configured, so matching it byte for byte later
  // proves that the node's context is back at its defaults.
  std::vector<uint8_t> want = compress_with(fresh, src);
  ZSTD_freeCCtx(fresh);

  auto ex = make_executor(1);
  ScratchNode* node = scratch_acquire(*ex).value();
  ASSERT_TRUE(node_cctx(*node).has_value());
  ASSERT_TRUE(node_dctx(*node).has_value());
  // Each setting would be noticed if it survived the release: the level and the missing content
  // size alter the frame, and a window limit of 2^10 bytes refuses one made from 128 KiB.
  ZSTD_CCtx_setParameter(node->cctx, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(node->cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_DCtx_setParameter(node->dctx, ZSTD_d_windowLogMax, 10);
  ASSERT_FALSE(stream_decompresses(node->dctx, want, src.size()))
      << "the small window limit refuses the frame";
  ZSTD_CCtx* cctx = node->cctx;
  scratch_release(*ex, node);

  ScratchNode* again = scratch_acquire(*ex).value();
  ASSERT_EQ(again, node);
  EXPECT_EQ(again->cctx, cctx) << "contexts stay allocated";
  EXPECT_EQ(compress_with(again->cctx, src), want) << "level 3 and content size again";
  EXPECT_TRUE(stream_decompresses(again->dctx, want, src.size()));
  scratch_return(*ex, again);  // contexts are freed with the executor's pool
}

// A context grows with what it buffered: a decompression context with the
// window of a frame it streamed, a compression context with its window.
void grow_dctx(ZSTD_DCtx* dctx, uint64_t window) {
  std::vector<uint8_t> raw(window);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // 2^23 is 8 MiB, which covers every input used here. The frame's window then spans its whole
  // content, so 6 MiB of input makes the decoder buffer 6 MiB.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
  std::vector<uint8_t> frame = compress_with(cctx, raw);
  ZSTD_freeCCtx(cctx);
  ASSERT_TRUE(stream_decompresses(dctx, frame, raw.size()));
}
void grow_cctx(ZSTD_CCtx* cctx, uint64_t window) {
  std::vector<uint8_t> raw(window, 7);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  // Input that arrives before the end is buffered: a window's worth.
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue)));
  // Ends the frame without new input. A result of 0 means it was completely flushed into the
  // output buffer.
  ZSTD_inBuffer none{nullptr, 0, 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end), 0u);
}

TEST(Scratch, ContextsThatGrewPastTheLimitAreFreedOnTheWayBack) {
  struct Case {
    const char* what;
    bool compression;
    uint64_t window;
    bool release;
    bool kept;
  } cases[] = {
      {"small decompression context, returned", false, 64 << 10, false, true},
      {"small decompression context, released", false, 64 << 10, true, true},
      {"decompression context of a 6 MiB window, returned", false, 6 << 20, false, false},
      {"decompression context of a 6 MiB window, released", false, 6 << 20, true, false},
      {"small compression context, released", true, 0, true, true},
      {"compression context of an 8 MiB window, returned", true, 8 << 20, false, false},
      {"compression context of an 8 MiB window, released", true, 8 << 20, true, false},
  };
  for (const Case& c : cases) {
    TestAllocator counting;
    NativeExecutor* ex = executor_create_with(counting.allocator(), 1, nullptr);
    ASSERT_NE(ex, nullptr);
    ScratchNode* node = scratch_acquire(*ex).value();
    // Taken after the acquire, so the node's own block is included. Falling back to this figure
    // later means the context is gone and the node is still there.
    const int64_t before = counting.live_bytes.load();
    size_t size = 0;
    if (c.compression) {
      ZSTD_CCtx* cctx = node_cctx(*node).value();
      // A window of 0 leaves the compression context as it was created.
      if (c.window > 0) grow_cctx(cctx, c.window);
      size = ZSTD_sizeof_CCtx(cctx);
    } else {
      ZSTD_DCtx* dctx = node_dctx(*node).value();
      grow_dctx(dctx, c.window);
      size = ZSTD_sizeof_DCtx(dctx);
    }
    // The context's memory came from the node's allocator.
    EXPECT_GE(counting.live_bytes.load() - before, static_cast<int64_t>(size)) << c.what;
    // Ties the table to the real limit: a row that expects its context to be freed must have grown
    // past kScratchKeepLimit, and a kept one must not have.
    EXPECT_EQ(size > kScratchKeepLimit, !c.kept) << c.what;
    if (c.release) {
      scratch_release(*ex, node);
    } else {
      scratch_return(*ex, node);
    }
    ScratchNode* again = scratch_acquire(*ex).value();
    ASSERT_EQ(again, node) << c.what;
    // The cast gives both arms of the conditional a common type, void*.
    EXPECT_EQ((c.compression ? static_cast<void*>(again->cctx) : again->dctx) != nullptr, c.kept)
        << c.what;
    if (!c.kept) {
      EXPECT_EQ(counting.live_bytes.load(), before) << c.what;
    }
    scratch_return(*ex, again);
    // Destroyed by hand, while the allocator is still alive, so that its block count can be read
    // afterwards.
    executor_destroy(ex);
    EXPECT_EQ(counting.live_blocks.load(), 0) << c.what;
  }
}

TEST(Scratch, FailuresReportOutOfMemoryAndKeepTheOldBuffer) {
  TestAllocator counting;
  NativeExecutor* ex = executor_create_with(counting.allocator(), 1, nullptr);
  ASSERT_NE(ex, nullptr);
  ScratchNode* node = scratch_acquire(*ex).value();
  ASSERT_TRUE(scratch_grow_discarding(*node, 64));
  std::memset(node->buffer, 7, 64);
  uint8_t* old = node->buffer;

  // Puts the failure point at the number of calls made so far, so the next allocation fails and so
  // do those after it.
  counting.fail_from.store(counting.calls.load());
  auto grown = scratch_grow_discarding(*node, 1 << 21);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), EngineError::kOutOfMemory);
  // A failed growth leaves the node as it was: same pointer, capacity 64, and the last byte still
  // 7.
  EXPECT_EQ(node->buffer, old);
  EXPECT_EQ(node->capacity, 64u);
  EXPECT_EQ(node->buffer[63], 7);
  auto dctx = node_dctx(*node);
  ASSERT_FALSE(dctx.has_value());
  EXPECT_EQ(dctx.error(), EngineError::kOutOfMemory);
  auto cctx = node_cctx(*node);
  ASSERT_FALSE(cctx.has_value());
  EXPECT_EQ(cctx.error(), EngineError::kOutOfMemory);
  // A context that could not be created leaves its pointer null, which lets a later call try
  // again.
  EXPECT_EQ(node->cctx, nullptr);
  EXPECT_EQ(node->dctx, nullptr);
  // The pool is empty because its one node is still held here, so this acquire has to allocate and
  // fails too.
  auto second = scratch_acquire(*ex);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EngineError::kOutOfMemory);

  counting.fail_from.store(INT64_MAX);
  EXPECT_TRUE(node_dctx(*node).has_value()) << "a later call tries again";
  scratch_return(*ex, node);
  executor_destroy(ex);
  EXPECT_EQ(counting.live_blocks.load(), 0) << "everything freed through its allocator";
}

// This node never came from a pool, so it needs an allocator before first use and scratch_deinit
// to free what it holds. Afterwards its fields are cleared and the allocator has nothing
// outstanding.
TEST(Scratch, DeinitFreesATaskLocalNode) {
  TestAllocator counting;
  ScratchNode local;
  local.allocator = counting.allocator();
  ASSERT_TRUE(scratch_grow_discarding(local, 1000));
  ASSERT_TRUE(node_cctx(local).has_value());
  ASSERT_TRUE(node_dctx(local).has_value());
  scratch_deinit(local);
  EXPECT_EQ(local.capacity, 0u);
  EXPECT_EQ(local.cctx, nullptr);
  EXPECT_EQ(local.dctx, nullptr);
  EXPECT_EQ(counting.live_blocks.load(), 0);
  EXPECT_EQ(counting.live_bytes.load(), 0);
}

}  // namespace
}  // namespace vantrel::engine
