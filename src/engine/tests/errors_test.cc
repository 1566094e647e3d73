/*
 * Pins the numeric code of each error kind and the way back, then the shared slot in which tasks
 * record a failure. A slot starts at 0, meaning no failure; record_failure stores a code and
 * job_status turns it back into a kind.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace vantrel::engine {
namespace {

struct KindCode {
  EngineError kind;
  int32_t code;
};

constexpr KindCode kTable[] = {
    {EngineError::kRecordTooLarge, -4},  {EngineError::kStoreFull, -5},
    {EngineError::kCorruptRecord, -7},   {EngineError::kInvalidFormat, -8},
    {EngineError::kIoFailed, -2},        {EngineError::kOutOfMemory, -1},
    {EngineError::kBufferTooSmall, -6},  {EngineError::kDictTrainingFailed, -9},
    {EngineError::kStoreNotFound, -11},  {EngineError::kStoreExists, -12},
    {EngineError::kStoreBusy, -13},
};

TEST(Errors, EveryKindHasItsCodeInBothWidthsAndBack) {
  for (const auto& [kind, code] : kTable) {
    EXPECT_EQ(to_code32(kind), code);
    EXPECT_EQ(to_code64(kind), int64_t{code});
    EXPECT_EQ(from_code(code), kind) << code;
  }
}

TEST(Errors, ValuesOutsideTheKindsBecomeIoFailure) {
  // These values share -2 with kIoFailed, so the code alone cannot tell them apart from a real I/O
  // failure.
  for (unsigned v : {0u, 12u, 200u, 255u}) {
    auto e = static_cast<EngineError>(v);
    EXPECT_EQ(to_code32(e), -2) << v;
    EXPECT_EQ(to_code64(e), -2) << v;
  }
}

TEST(Errors, InverseTableMapsZeroAndUnusedSlotsToNoFailure) {
  EXPECT_EQ(from_code(0), EngineError::kNone);
  // -3 and -10 are gaps between codes in use.
  EXPECT_EQ(from_code(-3), EngineError::kNone);
  EXPECT_EQ(from_code(-10), EngineError::kNone);
}

TEST(Errors, FirstRecordedFailureWins) {
  std::atomic<int32_t> slot{0};
  EXPECT_TRUE(job_status(slot).has_value());
  record_failure(slot, EngineError::kCorruptRecord);
  // The slot is no longer 0, so this second failure is dropped and -7 stays.
  record_failure(slot, EngineError::kIoFailed);
  EXPECT_EQ(slot.load(), -7);
  auto status = job_status(slot);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), EngineError::kCorruptRecord);
}

TEST(Errors, AFailureWithoutAKindIsRecordedAsIoFailure) {
  std::atomic<int32_t> slot{0};
  // The kind is replaced before it is stored, so job_status reads back a code it knows.
  record_failure(slot, static_cast<EngineError>(99));
  EXPECT_EQ(slot.load(), -2);
  EXPECT_EQ(job_status(slot).error(), EngineError::kIoFailed);
}

}  // namespace
}  // namespace vantrel::engine
