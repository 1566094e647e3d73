/*
 * Makes record bytes from an id and a length, sends them through the store's dense and ragged
 * calls, and reads or overwrites the store's files directly. The same id and length give the same
 * bytes again, so a test can rebuild what it expects. For a ragged round trip, append_ragged
 * stores the records, gather_ragged reads them back, and split_records computes the expected
 * headers and values from the inputs alone.
 */
#include "support/batch_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace vantrel::engine::testing {
namespace {

// Each step can be inverted, so different inputs give different results. Zero maps to zero, and
// the content functions pass id + 1 so that record 0 does not start there.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

}  // namespace

// Stops at the first whole record that reaches 8192 bytes: 84 records give 8148, so it takes 85
// and returns 8245.
Bytes batch_dictionary() {
  Bytes dict;
  for (uint64_t id = 0; dict.size() < 8192; ++id) {
    Bytes r = record_content(id, 97);
    dict.insert(dict.end(), r.begin(), r.end());
  }
  return dict;
}

StorePtr create_store(NativeExecutor* executor, const std::string& path, uint8_t codec,
                      uint8_t shards) {
  // Built on the first call and reused by later ones; it is passed whatever the codec.
  static const Bytes dict = batch_dictionary();
  CreateResult made = create(executor, path, codec, shards, dict);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the caller gets a null pointer.
  EXPECT_NE(made.store, nullptr) << "store_create failed with " << made.code;
  return std::move(made.store);
}

// Members are built in declaration order, so dir exists before path uses it. They go in reverse:
// the store closes before its executor is destroyed and before the directory object ends.
ScratchStore::ScratchStore(uint8_t codec, uint8_t shards, uint32_t lanes)
    : path(dir.sub("s")), executor(make_executor(lanes)) {
  store = create_store(executor.get(), path, codec, shards);
}

StorePtr open_store(NativeExecutor* executor, const std::string& path) {
  OpenResult opened = open(executor, path);
  EXPECT_NE(opened.store, nullptr) << "store_open failed with " << opened.code;
  return std::move(opened.store);
}

Bytes record_content(uint64_t id, uint64_t len) {
  // Runs of a few symbols with some noise: zstd shrinks it but not to nothing.
  Bytes out(len);
  uint64_t state = mix(id + 1);
  for (uint64_t i = 0; i < len; ++i) {
    // A new state comes every 8 bytes, and each byte takes its own 3 bits of it as an index from 0
    // to 7. Every 61st byte, from byte 0 on, also has the id added, cut to 8 bits.
    if (i % 8 == 0) state = mix(state + i);
    out[i] = static_cast<uint8_t>("abcdabce"[(state >> (i % 8 * 3)) & 7] + (i % 61 == 0 ? id : 0));
  }
  return out;
}

Bytes incompressible_content(uint64_t id, uint64_t len) {
  Bytes out(len);
  // The xorshift steps below would keep a zero state at zero for good; setting the low bit rules
  // that out.
  uint64_t x = mix(id + 1) | 1;
  for (uint64_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

// Sized first: growing a vector copies byte by byte in unoptimised builds.
Bytes RaggedRecord::whole() const {
  Bytes out;
  out.reserve(header.size() + values.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

RaggedRecord ragged_record(uint64_t id, uint64_t ndim, uint64_t values_len) {
  RaggedRecord r;
  r.header.resize(8 * ndim);
  for (uint64_t d = 0; d < ndim; ++d) {
    // The dimensions multiply to the length of the values: ndim 3 with 40 bytes gives 40, 1, 1 in
    // a 24-byte header. With ndim 0 the header is empty.
    uint64_t dim = d == 0 ? values_len : 1;
    std::memcpy(r.header.data() + 8 * d, &dim, 8);
  }
  r.values = record_content(id, values_len);
  return r;
}

// All records must be as long as the first, since the store is told only that one length and the
// count.
int64_t append_dense(NativeStore* store, const std::vector<Bytes>& records) {
  if (records.empty()) return store_dense_append(store, nullptr, 1, 0);
  const uint64_t len = records.front().size();
  Bytes joined;
  joined.reserve(len * records.size());
  for (const Bytes& r : records) joined.insert(joined.end(), r.begin(), r.end());
  return store_dense_append(store, joined.data(), len, records.size());
}

int64_t append_ragged(NativeStore* store, const std::vector<RaggedRecord>& records) {
  std::vector<RaggedAppendPart> parts;
  uint64_t total = 0;
  for (const RaggedRecord& r : records) {
    // Parts point into the caller's records, so nothing is joined or copied here.
    parts.push_back({r.header.data(), r.header.size(), r.values.data(), r.values.size()});
    total += r.header.size() + r.values.size();
  }
  return store_ragged_append(store, parts.data(), parts.size(), total);
}

RaggedGathered gather_ragged(NativeStore* store, const std::vector<uint64_t>& ids,
                             uint64_t header_len) {
  RaggedGathered g;
  g.ends.assign(ids.size(), 0);
  // This preset is what the caller sees if plan creation fails without writing a code.
  int32_t code = -2;
  PlanPtr plan(ragged_plan_create(store, ids.data(), ids.size(), header_len, g.ends.data(), &code));
  if (plan == nullptr) {
    g.code = code;
    return g;
  }
  const uint64_t header_region = ids.size() * header_len;
  // Rounds up to a multiple of 16: three 8-byte headers end at 24, so the values start at 32. The
  // gap is left out of both results.
  const uint64_t values_offset = (header_region + 15) / 16 * 16;
  const uint64_t values_total = ragged_plan_data_total(plan.get());
  Bytes layout(values_offset + values_total);
  g.code = ragged_plan_execute(plan.get(), layout.data(), layout.size(), values_offset,
                               g.ends.data());
  // Runs even when the execute step failed, so check code before comparing these bytes.
  g.headers.assign(layout.begin(), layout.begin() + header_region);
  g.values.assign(layout.begin() + values_offset, layout.end());
  return g;
}

// Each id must index into records, and each chosen record must have at least header_len bytes, or
// the subtraction in the reserve wraps. Ids may repeat and come in any order.
SplitRecords split_records(const std::vector<RaggedRecord>& records,
                           const std::vector<uint64_t>& ids, uint64_t header_len) {
  SplitRecords split;
  uint64_t total = 0;
  for (uint64_t id : ids) total += records[id].header.size() + records[id].values.size();
  split.headers.reserve(ids.size() * header_len);
  split.values.reserve(total - ids.size() * header_len);
  for (uint64_t id : ids) {
    // Splitting the joined bytes lets header_len differ from the record's own header: 8 on a
    // 16-byte header moves the second dimension into the values.
    const Bytes whole = records[id].whole();
    split.headers.insert(split.headers.end(), whole.begin(), whole.begin() + header_len);
    split.values.insert(split.values.end(), whole.begin() + header_len, whole.end());
  }
  return split;
}

// Opens without creating or truncating, so the file must exist and bytes outside the range stay as
// they were. A failed ASSERT leaves only this function, not the test.
void write_file_at(const std::string& path, uint64_t offset, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A short read fails the test but still returns len bytes, with the unread tail zero.
Bytes read_file_at(const std::string& path, uint64_t offset, uint64_t len) {
  Bytes bytes(len);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pread(fd, bytes.data(), len, offset), static_cast<ssize_t>(len)) << path;
  ::close(fd);
  return bytes;
}

void truncate_file(const std::string& path, uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

DiskEntry disk_entry(const std::string& store_path, uint64_t id) {
  Bytes meta = read_file(store_path + "/meta.qd");
  DiskEntry e{};
  // Record 2 has its entry at 4096 + 32 = 4128. A file too short for the entry fails the test and
  // gives an all-zero one.
  const uint64_t at = 4096 + 16 * id;
  if (meta.size() < at + 16) {
    ADD_FAILURE() << "no index entry for record " << id;
    return e;
  }
  std::memcpy(&e.offset, meta.data() + at, 8);
  std::memcpy(&e.stored_len, meta.data() + at + 8, 4);
  std::memcpy(&e.raw_len, meta.data() + at + 12, 4);
  return e;
}

}  // namespace vantrel::engine::testing
