// Engine failure kinds and their conversion to the native interface's codes.
//
// Inside the engine every failure travels as an EngineError value (usually in
// a Result). It becomes a negative ErrorCode only at an entry point, or when a
// parallel task records it in its job's first-error slot.
#ifndef VANTREL_ENGINE_ERRORS_H_
#define VANTREL_ENGINE_ERRORS_H_

#include <atomic>
#include <cstdint>
#include <expected>

#include "engine/contract.h"

namespace vantrel::engine {

enum class EngineError : uint8_t {
  kNone = 0,
  kRecordTooLarge = 1,      // -4
  kStoreFull = 2,           // -5
  kCorruptRecord = 3,       // -7
  kInvalidFormat = 4,       // -8
  kIoFailed = 5,            // -2
  kOutOfMemory = 6,         // -1
  kBufferTooSmall = 7,      // -6
  kDictTrainingFailed = 8,  // -9
  kStoreNotFound = 9,       // -11
  kStoreExists = 10,        // -12
  kStoreBusy = 11,          // -13
};

template <class T>
using Result = std::expected<T, EngineError>;

// Success or a failure kind, for steps that produce no value.
using Status = std::expected<void, EngineError>;

// A failure of kind e. Precondition: e is a failure, not kNone.
inline std::unexpected<EngineError> fail(EngineError e) {
  VANTREL_ASSERT(e != EngineError::kNone);
  return std::unexpected(e);
}

// Forward tables: a kind becomes its code; anything outside 1..11 becomes -2.
int32_t to_code32(EngineError e);
int64_t to_code64(EngineError e);

// Inverse table: a code from a first-error slot back to its kind (0: none).
// Precondition: code is 0 or one of the codes -13..-1 (a slot holds nothing
// else); anything else is taken for an I/O failure.
EngineError from_code(int32_t code);

// Records a task's failure in a job's first-error slot: a compare-and-swap
// from 0, so the first failure wins and later ones are dropped.
// Precondition: e is a failure, not kNone.
void record_failure(std::atomic<int32_t>& first_error, EngineError e);

// The boundary of an entry point that makes a handle: the handle, or null
// with the failure's code written through code_out (when given).
template <class T>
T* handle_or_code(const Result<T*>& made, int32_t* code_out) {
  if (made) return *made;
  if (code_out != nullptr) *code_out = to_code32(made.error());
  return nullptr;
}

// The kind a finished job reports: kNone when no task failed.
inline Status job_status(const std::atomic<int32_t>& first_error) {
  EngineError e = from_code(first_error.load(std::memory_order_acquire));
  if (e == EngineError::kNone) return {};
  return fail(e);
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_ERRORS_H_
