// The fan-out of compressed gathers. Each task takes one pooled node: its
// buffer holds a batch of frames (and, for records split into header and
// values, one decoded record), its context decodes them. A split record too
// large for the node goes through a buffer of the task's own.
#include "engine/compressed_gather.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "engine/executor.h"
#include "engine/frame_stream.h"
#include "engine/lane_files.h"
#include "engine/read_batch.h"
#include "engine/records.h"
#include "engine/scratch.h"
#include "engine/scratch_growth.h"

namespace vantrel::engine {
namespace {

// Where record i's raw bytes go: one place, or its header and its values.
struct Places {
  std::span<uint8_t> parts[2];
  size_t count;
  uint64_t size() const { return parts[0].size() + (count == 2 ? parts[1].size() : 0); }
};

Places places_of(const DenseDecodeTarget& t, uint64_t i) { return {{slot_of(t, i)}, 1}; }
Places places_of(const RaggedValuesTarget& t, uint64_t i) { return {{slot_of(t, i)}, 1}; }
Places places_of(const RaggedSplitTarget& t, uint64_t i) {
  const uint64_t begin = previous_end(t.ends, i);
  return {{{t.headers + i * t.header_len, static_cast<size_t>(t.header_len)},
           {t.values + begin, static_cast<size_t>(t.ends[i] - begin)}},
          2};
}

// Copies a record decoded whole to its header's and its values' places.
void split_into(const Places& p, std::span<const uint8_t> whole) {
  std::memcpy(p.parts[0].data(), whole.data(), p.parts[0].size());
  std::memcpy(p.parts[1].data(), whole.data() + p.parts[0].size(), p.parts[1].size());
}

// Shared by the tasks of one gather: everything read-only but the first
// error; each task writes only its own records' places.
template <class Target>
struct FrameJob {
  NativeStore* store = nullptr;
  const FoundRecord* found = nullptr;
  uint64_t count = 0;
  Target target{};
  std::atomic<int32_t> first_error{0};
};

// How a task divides its scratch: frames first, then room for one decoded
// record when records are split. Frames or records that do not fit are
// decoded in pieces; split records among them go whole through a buffer of
// the task's own, as large as the largest of them.
struct TaskScratch {
  uint64_t frames_limit = 0;  // frames larger than this are read in pieces
  uint64_t record_area = 0;
  uint64_t frames_area = 0;
  uint64_t large_record = 0;
  bool splits = false;

  bool decodes_in_pieces(const IndexEntry& e, const Places& p) const {
    return e.stored_len > frames_limit || (splits && p.size() > record_area);
  }
};

template <class Target>
TaskScratch plan_scratch(const FrameJob<Target>& job, Slice slice) {
  TaskScratch s;
  s.splits = std::is_same_v<Target, RaggedSplitTarget>;
  const uint64_t end = slice.begin + slice.count;
  if (s.splits) {
    for (uint64_t i = slice.begin; i < end; ++i) {
      const uint64_t size = places_of(job.target, i).size();
      if (size <= kMaxRecordArea) s.record_area = std::max(s.record_area, size);
    }
  }
  s.frames_limit = kScratchKeepLimit - s.record_area;
  // The frames area holds the largest batch the reads will make: at most
  // kReadBatchMax frames, together within the limit.
  bool any_in_pieces = false;
  uint64_t batch_bytes = 0, batch_frames = 0;
  for (uint64_t i = slice.begin; i < end; ++i) {
    const IndexEntry& e = job.found[i].entry;
    const uint64_t len = e.stored_len;
    const Places p = places_of(job.target, i);
    if (s.decodes_in_pieces(e, p)) {
      any_in_pieces = true;
      if (s.splits && p.size() > s.record_area) s.large_record = std::max(s.large_record, p.size());
      batch_bytes = batch_frames = 0;
      continue;
    }
    if (batch_frames == kReadBatchMax || batch_bytes + len > s.frames_limit) {
      batch_bytes = batch_frames = 0;
    }
    batch_bytes += len;
    ++batch_frames;
    s.frames_area = std::max(s.frames_area, batch_bytes);
  }
  if (any_in_pieces) s.frames_area = s.frames_limit;
  return s;
}

// Decodes a frame read whole: straight into a single place, else into the
// record area and from there to the header's and the values' places.
Status produce(ScratchNode& node, const NativeStore& store, const Places& p,
               std::span<const uint8_t> frame, std::span<uint8_t> record_area) {
  if (p.count == 1) return decode_frame(node, store, p.parts[0], frame);
  std::span<uint8_t> whole = record_area.first(p.size());
  if (auto decoded = decode_frame(node, store, whole, frame); !decoded) return decoded;
  split_into(p, whole);
  return {};
}

// A frame's stored bytes, read from its shard one piece at a time.
struct ShardPieces {
  NativeExecutor* executor;
  ReadPath path;
  int file;
  uint64_t offset;
  uint64_t left;
  std::span<uint8_t> buffer;

  static Result<std::span<const uint8_t>> next(void* ctx) {
    ShardPieces& s = *static_cast<ShardPieces*>(ctx);
    const uint64_t len = std::min<uint64_t>(s.left, s.buffer.size());
    if (len == 0) return std::span<const uint8_t>{};
    const ReadRequest request{s.file, s.buffer.data(), len, s.offset};
    ReadOutcome outcome;
    read_batch(*s.executor, {&request, 1}, {&outcome, 1}, s.path);
    if (auto read = outcome_status(outcome, EngineError::kCorruptRecord); !read) {
      return fail(read.error());
    }
    s.offset += len;
    s.left -= len;
    return std::span<const uint8_t>(s.buffer.data(), len);
  }
};

template <class Target>
class SliceReader {
 public:
  SliceReader(FrameJob<Target>& job, uint32_t w, ScratchNode& node, const TaskScratch& plan)
      : job_(job), store_(*job.store), w_(w), node_(node), plan_(plan),
        frames_(node.buffer, plan.frames_area),
        record_area_(node.buffer + plan.frames_area, plan.record_area),
        large_record_(job.store->executor->allocator) {}

  // Produces records [begin, end) in order, recording each failure.
  void run(uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end;) {
      if (plan_.decodes_in_pieces(job_.found[i].entry, places_of(job_.target, i))) {
        if (auto done = decode_in_pieces(i); !done) {
          record_failure(job_.first_error, done.error());
        }
        ++i;
        continue;
      }
      const uint64_t next = batch(i, end);
      if (next == i) {
        // The scratch planned for the slice holds every batch; should a plan
        // ever fall short, release builds refuse the record instead of looping.
        VANTREL_ASSERT(!"the scratch planned for the slice holds a batch");
        record_failure(job_.first_error, EngineError::kOutOfMemory);
        ++i;
      } else {
        i = next;
      }
    }
  }

 private:
  int shard_file(uint64_t i) const { return lane_shard_file(store_, w_, job_.found[i].shard); }

  // Reads the frames of the records from `first` on that fit the scratch as
  // one batch, then decodes them; returns the record after the batch.
  uint64_t batch(uint64_t first, uint64_t end) {
    ReadRequest requests[kReadBatchMax];
    ReadOutcome outcomes[kReadBatchMax];
    size_t issued = 0;
    uint64_t used = 0;
    uint64_t i = first;
    for (; i < end && issued < kReadBatchMax; ++i) {
      const IndexEntry& e = job_.found[i].entry;
      if (plan_.decodes_in_pieces(e, places_of(job_.target, i)) ||
          used + e.stored_len > frames_.size()) {
        break;
      }
      requests[issued++] = {shard_file(i), frames_.data() + used, e.stored_len, e.offset};
      used += e.stored_len;
    }
    read_batch(*store_.executor, {requests, issued}, {outcomes, issued}, store_.read_path);
    for (size_t k = 0; k < issued; ++k) {
      Status done = outcome_status(outcomes[k], EngineError::kCorruptRecord);
      if (done) {
        done = produce(node_, store_, places_of(job_.target, first + k),
                       {requests[k].buf, static_cast<size_t>(requests[k].len)}, record_area_);
      }
      if (!done) record_failure(job_.first_error, done.error());
    }
    return i;
  }

  // Where a record split into header and values is decoded whole first: a
  // stable place for zstd, so that it buffers no window of its own. The
  // task's large-record buffer is made on first use, for the whole slice.
  Result<std::span<uint8_t>> whole_record_place(uint64_t size) {
    if (size <= record_area_.size()) return record_area_.first(size);
    if (auto grown = scratch_grow_discarding(large_record_.node(), plan_.large_record); !grown) {
      return fail(grown.error());
    }
    return std::span<uint8_t>(large_record_.node().buffer, size);
  }

  Status decode_in_pieces(uint64_t i) {
    auto dctx = node_dctx(node_);
    if (!dctx) return fail(dctx.error());
    const Places p = places_of(job_.target, i);
    std::span<uint8_t> out = p.parts[0];
    if (p.count == 2) {
      auto whole = whole_record_place(p.size());
      if (!whole) return fail(whole.error());
      out = *whole;
    }
    const IndexEntry& e = job_.found[i].entry;
    ShardPieces source{store_.executor, store_.read_path, shard_file(i), e.offset, e.stored_len,
                       frames_};
    Status done =
        decode_frame_in_pieces(*dctx, frame_dictionary(store_), out, {&ShardPieces::next, &source});
    if (done && p.count == 2) split_into(p, out);
    return done;
  }

  FrameJob<Target>& job_;
  NativeStore& store_;
  uint32_t w_;
  ScratchNode& node_;
  const TaskScratch& plan_;
  std::span<uint8_t> frames_;
  std::span<uint8_t> record_area_;
  TaskLocalScratch large_record_;  // freed when the task ends
};

template <class Target>
void frame_task(FrameJob<Target>* job, uint32_t w, uint32_t n) {
  const Slice slice = task_slice(job->count, w, n);
  if (slice.count == 0) return;
  with_task_node(*job->store->executor, job->first_error, [&](ScratchNode& node) {
    const TaskScratch plan = plan_scratch(*job, slice);
    if (!scratch_grow_discarding(node, plan.frames_area + plan.record_area)) {
      record_failure(job->first_error, EngineError::kOutOfMemory);
      return;
    }
    SliceReader<Target>(*job, w, node, plan).run(slice.begin, slice.begin + slice.count);
  });
}

template <class Target>
Status run_gather(NativeStore& store, std::span<const FoundRecord> found, const Target& target) {
  FrameJob<Target> job;
  job.store = &store;
  job.found = found.data();
  job.count = found.size();
  job.target = target;
  fan_out(*store.executor, job.count, &job, task_entry<FrameJob<Target>, frame_task<Target>>);
  return job_status(job.first_error);
}

}  // namespace

Status gather_frames(NativeStore& store, std::span<const FoundRecord> found,
                     const DenseDecodeTarget& target) {
  return run_gather(store, found, target);
}

Status gather_frames(NativeStore& store, std::span<const FoundRecord> found,
                     const RaggedValuesTarget& target) {
  return run_gather(store, found, target);
}

Status gather_frames(NativeStore& store, std::span<const FoundRecord> found,
                     const RaggedSplitTarget& target) {
  return run_gather(store, found, target);
}

}  // namespace vantrel::engine
