// Helpers of the batch tests: owned executors and stores in a scratch
// directory, deterministic records, and dense and ragged round trips.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_BATCH_STORE_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_BATCH_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"
#include "support/executor_ptr.h"
#include "support/store_ops.h"
#include "support/test_dir.h"

namespace vantrel::engine::testing {

struct PlanReleaser {
  void operator()(RaggedGatherPlan* p) const { ragged_plan_release(p); }
};
using PlanPtr = std::unique_ptr<RaggedGatherPlan, PlanReleaser>;

using Bytes = std::vector<uint8_t>;

// A store made for one test, with its own executor and directory.
struct ScratchStore {
  ScratchStore(uint8_t codec, uint8_t shards, uint32_t lanes);
  NativeStore* get() const { return store.get(); }
  TestDir dir;
  std::string path;
  ExecutorPtr executor;
  StorePtr store;
};

// A dictionary for zstd_dict stores: plain content that resembles the records.
Bytes batch_dictionary();

// Creates a store at `path` (the dictionary is used for codec 2); fails the
// test with the code when creation fails.
StorePtr create_store(NativeExecutor* executor, const std::string& path, uint8_t codec,
                      uint8_t shards);
StorePtr open_store(NativeExecutor* executor, const std::string& path);

// Deterministic, partly compressible content of record `id` with `len` bytes.
Bytes record_content(uint64_t id, uint64_t len);
// Deterministic bytes that zstd cannot shrink: a frame of them is as long
// as they are.
Bytes incompressible_content(uint64_t id, uint64_t len);

// Ragged records as the Python layer builds them: a header of `ndim` u64
// dimensions, then the values.
struct RaggedRecord {
  Bytes header;
  Bytes values;
  Bytes whole() const;
};
RaggedRecord ragged_record(uint64_t id, uint64_t ndim, uint64_t values_len);

// Appends and returns the first id (or the negative code).
int64_t append_dense(NativeStore* store, const std::vector<Bytes>& records);
int64_t append_ragged(NativeStore* store, const std::vector<RaggedRecord>& records);

// Ragged gather through a plan into a layout of headers at 0 and values from
// the 16-byte-aligned end of the header region.
struct RaggedGathered {
  int32_t code = 0;  // the failing step's code, 0 on success
  std::vector<uint64_t> ends;
  Bytes headers;
  Bytes values;
};
RaggedGathered gather_ragged(NativeStore* store, const std::vector<uint64_t>& ids,
                             uint64_t header_len);

// What a ragged gather of `ids` should give: the first header_len bytes of
// each record back to back, and the rest of each back to back.
struct SplitRecords {
  Bytes headers;
  Bytes values;
};
SplitRecords split_records(const std::vector<RaggedRecord>& records,
                           const std::vector<uint64_t>& ids, uint64_t header_len);

// File helpers for tests that damage a store behind its handle's back.
void write_file_at(const std::string& path, uint64_t offset, const Bytes& bytes);
Bytes read_file_at(const std::string& path, uint64_t offset, uint64_t len);
void truncate_file(const std::string& path, uint64_t size);

// Index entry of record `id` as it lies in "meta.qd".
struct DiskEntry {
  uint64_t offset;
  uint32_t stored_len;
  uint32_t raw_len;
};
DiskEntry disk_entry(const std::string& store_path, uint64_t id);

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_BATCH_STORE_H_
