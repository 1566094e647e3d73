// The native interface of the vantrel record store engine.
//
// Conventions:
//  1. Handles are opaque: NativeExecutor, NativeStore and RaggedGatherPlan are
//     only ever used through the functions below.
//  2. Byte strings travel as a pointer and a length; paths are not terminated.
//  3. Functions that make a handle return it, or null on failure. Their last
//     parameter is an optional code out-parameter: the engine writes a
//     negative ErrorCode through it only on failure and never on success, so
//     the caller presets it.
//  4. The appends return the first new record id or a negative ErrorCode
//     (64-bit); store_sync, store_dense_gather and ragged_plan_execute return
//     0 or a negative ErrorCode (32-bit).
//  5. Every entry point finishes all its work, parallel tasks included, before
//     it returns. Create, open, sync, close, the appends, the gathers and
//     dictionary training may block; callers release their interpreter
//     around them.
//  6. A null handle is refused: calls that report a code report -2,
//     accessors return 0, and store_close, ragged_plan_release and
//     executor_destroy do nothing. executor_destroy on an executor that still
//     has open stores defers the destruction to the close of the last of them.
//  7. Preconditions of every call: a handle passed in is live (not closed or
//     released), and no store_close or ragged_plan_release of it overlaps
//     another call on it. Every pointer with a length or count holds that
//     many bytes or elements, readable (writable for destinations), for the
//     whole call. A violation is refused where the engine can see it and
//     is undefined otherwise.
//  8. A child of fork() may gather through, plan with and close the store
//     handles it inherited, whatever the parent's threads were doing at the
//     fork; appends and syncs through them are refused (-13 for a writable
//     handle, whose lock the parent shares; -2 for a read-only one).
//
// ErrorCode values: -1 out of memory, -2 file I/O failed, -4 record size
// outside 1..2^31 bytes, -5 store is full, -6 buffer too small, -7 stored
// record failed to decode, -8 invalid store format, -9 dictionary training
// failed, -11 store not found, -12 store already exists, -13 store is busy.
#ifndef VANTREL_ENGINE_STORE_H_
#define VANTREL_ENGINE_STORE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NativeExecutor NativeExecutor;
typedef struct NativeStore NativeStore;
typedef struct RaggedGatherPlan RaggedGatherPlan;

// One record of a ragged append: its raw bytes are the header bytes followed
// by the value bytes. The engine only reads the memory, during the call.
typedef struct RaggedAppendPart {
  const uint8_t* header_ptr;
  uint64_t header_size;
  const uint8_t* values_ptr;
  uint64_t values_size;
} RaggedAppendPart;

// Executor: lanes bounds the tasks of one batch and the tasks queued or
// running at once (0 counts as 1). Starts no thread.
NativeExecutor* executor_create(uint32_t lanes, int32_t* code_out);
void executor_destroy(NativeExecutor* executor);

// Store lifecycle. store_create makes the only writable kind of handle; the
// dictionary is read only for codec 2. store_open writes the schema to
// schema_buf and its length to schema_len_out only when it succeeds.
NativeStore* store_create(NativeExecutor* executor, const uint8_t* path, size_t path_len,
                          uint8_t codec, uint8_t data_shards, const uint8_t* dict,
                          size_t dict_len, const uint8_t* schema, size_t schema_len,
                          int32_t* code_out);
NativeStore* store_open(NativeExecutor* executor, const uint8_t* path, size_t path_len,
                        uint8_t* schema_buf, size_t schema_cap, uint64_t* schema_len_out,
                        int32_t* code_out);
int32_t store_sync(NativeStore* store);
void store_close(NativeStore* store);

uint64_t store_length(const NativeStore* store);
uint8_t store_codec(const NativeStore* store);
uint8_t store_data_shards(const NativeStore* store);

// Appends: records get consecutive ids in batch order. Dense rows lie back to
// back from src, record_bytes each. decoded_total, the sum of the parts'
// header and values lengths, sizes the staging; a batch that does not fit is
// refused with -6.
int64_t store_dense_append(NativeStore* store, const uint8_t* src, size_t record_bytes,
                           size_t count);
int64_t store_ragged_append(NativeStore* store, const RaggedAppendPart* parts, size_t count,
                            size_t decoded_total);

// Gathers: no store lock; each lookup of index entries checks them against a
// snapshot of the committed shard sizes taken at its start. A ragged gather
// calls ragged_plan_create, ragged_plan_data_total, ragged_plan_execute (any
// number of times) and, on every exit once a plan exists, ragged_plan_release.
// Preconditions of a plan: ids stays valid and unchanged, and its store open,
// until the plan is released; execution gets the ends that ragged_plan_create
// filled for it, unchanged, and dst_len bytes from dst.
int32_t store_dense_gather(NativeStore* store, const uint64_t* ids, size_t count, uint8_t* dst,
                           size_t record_bytes);
RaggedGatherPlan* ragged_plan_create(NativeStore* store, const uint64_t* ids, size_t count,
                                     size_t header_len, uint64_t* ends, int32_t* code_out);
uint64_t ragged_plan_data_total(const RaggedGatherPlan* plan);
int32_t ragged_plan_execute(const RaggedGatherPlan* plan, uint8_t* dst, size_t dst_len,
                            size_t values_offset, const uint64_t* ends);
void ragged_plan_release(RaggedGatherPlan* plan);

// Dictionary training on the calling thread; -1 with code -9 on failure.
int64_t train_dictionary(const uint8_t* samples, size_t samples_len, const uint64_t* sizes,
                         size_t count, uint8_t* dict_out, size_t capacity, int32_t* code_out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VANTREL_ENGINE_STORE_H_
