// The parallel decodes on hand-made frames: stored-end checks, exact slots,
// and failures that leave every other slot its own record.
#include <gtest/gtest.h>
#include <zstd.h>

#include <vector>

#include "engine/decode.h"
#include "engine/native_store.h"
#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

// Zstd frames made by hand are laid back to back with their running end offsets and passed
// straight to the decode functions, on a store whose fields the tests set themselves. Most
// destinations are prefilled with 0xEE, so a byte that was not written can be told from a decoded
// one. Every test runs with 1, 4 and 16 lanes and expects the same outcome from each, for intact
// frames as well as corrupt ones.
Bytes frame_of(const Bytes& raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(n);
  return out;
}

// Frames back to back, as a gather's scratch buffer holds them.
struct Stored {
  Bytes bytes;
  std::vector<uint64_t> ends;
  // An end is exclusive and doubles as the start of the next frame: frames of 20 and 25 bytes give
  // the ends 20 and 45.
  void add(const Bytes& frame) {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ends.push_back(bytes.size());
  }
};

class Decode : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    executor_ = make_executor(GetParam());
    store_.executor = executor_.get();
    // Codec 1 takes plain zstd frames; the dictionary test switches to codec 2.
    store_.codec = 1;
  }
  // store_ keeps a raw pointer to this executor, which is declared first and so is destroyed after
  // it.
  ExecutorPtr executor_;
  NativeStore store_;
};

TEST_P(Decode, StoredEndsAreCheckedBeforeAnySlotIsWritten) {
  Stored s;
  for (uint64_t id = 0; id < 3; ++id) s.add(frame_of(record_content(id, 40)));
  const uint64_t total = s.bytes.size();
  struct Case {
    std::vector<uint64_t> ends;
    // The last end has to equal this total exactly; one byte off in either direction is already
    // corrupt.
    uint64_t total;
  } cases[] = {
      {{s.ends[1], s.ends[0], s.ends[2]}, total},  // decreasing
      {{s.ends[0], s.ends[1], total + 1}, total},  // past the stored bytes
      {{s.ends[0], s.ends[1], total - 1}, total},  // ending below the total
  };
  for (const Case& c : cases) {
    Bytes dst(120, 0xEE);
    EXPECT_EQ(decode_dense(store_, s.bytes.data(), c.total, c.ends.data(), 3, {dst.data(), 120, 40})
                  .error(),
              EngineError::kCorruptRecord);
    // The first frame is intact in the last two cases, yet its slot stays untouched too: all ends
    // are checked before decoding begins.
    EXPECT_EQ(dst, Bytes(120, 0xEE));
  }
  Bytes none;
  // No records with no stored bytes is a valid input, even with null pointers, while a single
  // stored byte that belongs to no record is corrupt.
  EXPECT_TRUE(decode_ragged_values(store_, none.data(), 0, nullptr, 0, {nullptr, 0, nullptr, 0}));
  EXPECT_EQ(decode_ragged_values(store_, s.bytes.data(), 1, nullptr, 0, {nullptr, 0, nullptr, 0})
                .error(),
            EngineError::kCorruptRecord);
}

TEST_P(Decode, WrongSizedFramesFailAndStayInsideTheirSlots) {
  // Records 1 and 9 decode to one byte more than their slots (9 would spill
  // into the guard), record 3 to one byte fewer, record 5 has no stored
  // bytes, record 7 is not a frame.
  Stored s;
  for (uint64_t id = 0; id < 10; ++id) {
    uint64_t len = id == 1 || id == 9 ? 33 : id == 3 ? 31 : 32;
    if (id == 5) {
      // Repeating the previous end gives record 5 an empty span. The ends still never decrease, so
      // the failure comes from the record and not from the check of the ends.
      s.ends.push_back(s.bytes.size());
    } else if (id == 7) {
      s.add(record_content(id, 12));
    } else {
      s.add(frame_of(record_content(id, len)));
    }
  }
  // Guard bytes on both sides of the destination.
  Bytes dst(16 + 320 + 16, 0xEE);
  auto result = decode_dense(store_, s.bytes.data(), s.bytes.size(), s.ends.data(), 10,
                             {dst.data() + 16, 320, 32});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::kCorruptRecord);
  EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 16), Bytes(16, 0xEE));
  EXPECT_EQ(Bytes(dst.end() - 16, dst.end()), Bytes(16, 0xEE));
  // Slots 2 to 8 follow a bad record and must still be filled, with a single lane too, so decoding
  // goes on after a failure. What the failed slots hold is left unchecked.
  for (uint64_t id : {0, 2, 4, 6, 8}) {
    auto slot = dst.begin() + 16 + id * 32;
    EXPECT_EQ(Bytes(slot, slot + 32), record_content(id, 32)) << "slot " << id;
  }
}

TEST_P(Decode, RecordsLayoutPlacesWholeRecordsBackToBack) {
  // header_len 16 and value ends 8, 32, 40: slots at 0, 24 and 64, 88 bytes.
  const std::vector<uint64_t> ends = {8, 32, 40};
  // The value lengths are 8, 24 and 8, and each record adds its 16 header bytes. A start is the
  // previous value end plus 16 for each earlier record: record 2 starts at 32 + 2 * 16 = 64.
  const uint64_t sizes[] = {24, 40, 24};
  const uint64_t starts[] = {0, 24, 64};
  Stored s;
  for (uint64_t id = 0; id < 3; ++id) s.add(frame_of(record_content(id, sizes[id])));
  Bytes area(88 + 8, 0xEE);
  ASSERT_TRUE(decode_ragged_records(store_, s.bytes.data(), s.bytes.size(), s.ends.data(), 3,
                                    {area.data(), 88, ends.data(), 3, 16}));
  for (uint64_t id = 0; id < 3; ++id) {
    auto slot = area.begin() + starts[id];
    EXPECT_EQ(Bytes(slot, slot + sizes[id]), record_content(id, sizes[id]));
  }
  EXPECT_EQ(Bytes(area.begin() + 88, area.end()), Bytes(8, 0xEE));

  Bytes values(40, 0xEE);
  // Without headers the slots follow the value ends directly, so record 1 fills bytes 8 to 32.
  const uint64_t value_sizes[] = {8, 24, 8};
  Stored v;
  for (uint64_t id = 0; id < 3; ++id) v.add(frame_of(record_content(id, value_sizes[id])));
  ASSERT_TRUE(decode_ragged_values(store_, v.bytes.data(), v.bytes.size(), v.ends.data(), 3,
                                   {values.data(), 40, ends.data(), 3}));
  EXPECT_EQ(Bytes(values.begin() + 8, values.begin() + 32), record_content(1, 24));
}

TEST_P(Decode, DictionaryFramesNeedTheDictionary) {
  Bytes dict = batch_dictionary();
  ZSTD_CDict* cdict = ZSTD_createCDict(dict.data(), dict.size(), 3);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The context only refers to cdict and uses it for each ZSTD_compress2 below, so cdict must not
  // be freed before the last frame is made.
  ZSTD_CCtx_refCDict(cctx, cdict);
  Stored s;
  for (uint64_t id = 0; id < 4; ++id) {
    Bytes raw = record_content(id, 64), frame(ZSTD_compressBound(64));
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), raw.data(), raw.size()));
    s.add(frame);
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeCDict(cdict);
  store_.codec = 2;
  Bytes dst(256);
  // With no dictionary set, the decode has to report corruption and not success with wrong bytes.
  EXPECT_EQ(decode_dense(store_, s.bytes.data(), s.bytes.size(), s.ends.data(), 4,
                         {dst.data(), 256, 64})
                .error(),
            EngineError::kCorruptRecord);
  store_.ddict = ZSTD_createDDict(dict.data(), dict.size());
  EXPECT_TRUE(decode_dense(store_, s.bytes.data(), s.bytes.size(), s.ends.data(), 4,
                           {dst.data(), 256, 64}));
  EXPECT_EQ(Bytes(dst.begin() + 192, dst.end()), record_content(3, 64));
  // The test owns this dictionary, and clearing the pointer keeps store_ from holding a freed one
  // when it is destroyed.
  ZSTD_freeDDict(store_.ddict);
  store_.ddict = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Lanes, Decode, ::testing::Values<uint32_t>(1, 4, 16));

}  // namespace
}  // namespace vantrel::engine::testing
