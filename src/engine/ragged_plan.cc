// The ragged gather plan: lengths and totals first, so the caller can lay out
// and allocate its destination once, then the reads (and decodes) into it.
#include <cstring>
#include <memory>

#include "engine/decode.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "engine/owned_array.h"
#include "engine/records.h"
#include "engine/scratch.h"
#include "engine/stored_ends.h"

// Made complete by ragged_plan_create and never changed after; execution only
// reads it. The ids are the caller's, borrowed until the last execution.
struct RaggedGatherPlan {
  vantrel::engine::Allocator allocator;
  NativeStore* store = nullptr;
  const uint64_t* ids = nullptr;
  uint64_t count = 0;
  uint64_t* stored_ends = nullptr;  // owned, count entries
  uint64_t header_len = 0;
  uint64_t decoded_total = 0;  // count * header_len + values_total
  uint64_t stored_total = 0;
  uint64_t values_total = 0;
};

namespace vantrel::engine {
namespace {

constexpr uint64_t kMaxPlanRecords = uint64_t{1} << 61;

// Lengths and totals of a plan; `ends` receives the raw lengths first and
// then the cumulative value ends.
Status plan_totals(RaggedGatherPlan& plan, std::span<uint64_t> ends,
                   std::span<uint64_t> stored_ends) {
  if (auto found = lookup_record_lengths(*plan.store, plan.ids, plan.count, ends, stored_ends);
      !found) {
    return found;
  }
  auto stored_total = to_stored_ends(stored_ends);
  if (!stored_total) return fail(stored_total.error());
  plan.stored_total = *stored_total;

  uint64_t values_total = 0;
  for (uint64_t& e : ends) {
    // Every record holds at least one value byte after its header.
    if (e <= plan.header_len) return fail(EngineError::kCorruptRecord);
    if (__builtin_add_overflow(values_total, e - plan.header_len, &values_total)) {
      return fail(EngineError::kStoreFull);
    }
    e = values_total;
  }
  plan.values_total = values_total;
  uint64_t header_region;
  if (__builtin_mul_overflow(plan.count, plan.header_len, &header_region) ||
      __builtin_add_overflow(header_region, values_total, &plan.decoded_total)) {
    return fail(EngineError::kStoreFull);
  }
  return {};
}

// The value ends a compressed execution places records by must be those of
// the plan: strictly increasing up to the values total.
Status check_value_ends(const RaggedGatherPlan& plan, const uint64_t* ends) {
  if (plan.count == 0) return {};
  if (ends == nullptr) return fail(EngineError::kBufferTooSmall);
  uint64_t prev = 0;
  for (uint64_t i = 0; i < plan.count; ++i) {
    if (ends[i] <= prev) return fail(EngineError::kCorruptRecord);
    prev = ends[i];
  }
  return prev == plan.values_total ? Status{} : fail(EngineError::kCorruptRecord);
}

// Compressed codecs: stored bytes into scratch, then decode; with headers the
// whole records go to a second scratch area and are split into the layout.
Status execute_compressed(const RaggedGatherPlan& plan, uint8_t* dst, uint64_t values_offset,
                          const uint64_t* ends) {
  if (auto ends_ok = check_value_ends(plan, ends); !ends_ok) return ends_ok;
  NativeStore& store = *plan.store;
  const uint64_t decode_area = plan.header_len > 0 ? plan.decoded_total : 0;
  uint64_t scratch_size;
  if (__builtin_add_overflow(decode_area, plan.stored_total, &scratch_size)) {
    return fail(EngineError::kStoreFull);
  }
  auto node = scratch_acquire(*store.executor);
  if (!node) return fail(EngineError::kOutOfMemory);
  ScratchLease lease(*store.executor, *node, ScratchLease::Mode::kReturn);
  auto scratch = scratch_reserve(lease.node(), scratch_size);
  if (!scratch) return fail(EngineError::kOutOfMemory);

  std::span<uint8_t> stored = scratch->first(plan.stored_total);
  if (auto read = read_stored_records(store, plan.ids, plan.count, stored, {}); !read) return read;

  if (plan.header_len == 0) {
    return decode_ragged_values(store, stored.data(), plan.stored_total, plan.stored_ends,
                                plan.count, {dst + values_offset, plan.values_total, ends, plan.count});
  }
  uint8_t* records = scratch->data() + plan.stored_total;
  if (auto decoded = decode_ragged_records(store, stored.data(), plan.stored_total,
                                           plan.stored_ends, plan.count,
                                           {records, decode_area, ends, plan.count, plan.header_len});
      !decoded) {
    return decoded;
  }
  uint64_t prev = 0;
  for (uint64_t i = 0; i < plan.count; ++i) {
    const uint8_t* record = records + i * plan.header_len + prev;
    std::memcpy(dst + i * plan.header_len, record, plan.header_len);
    std::memcpy(dst + values_offset + prev, record + plan.header_len, ends[i] - prev);
    prev = ends[i];
  }
  return {};
}

Status execute_plan(const RaggedGatherPlan& plan, uint8_t* dst, uint64_t dst_len,
                    uint64_t values_offset, const uint64_t* ends) {
  uint64_t header_region, values_end;
  if (__builtin_mul_overflow(plan.count, plan.header_len, &header_region) ||
      __builtin_add_overflow(values_offset, plan.values_total, &values_end)) {
    return fail(EngineError::kStoreFull);
  }
  if (header_region > dst_len || values_offset < header_region || values_end > dst_len) {
    return fail(EngineError::kBufferTooSmall);
  }
  if (dst == nullptr && plan.count > 0) return fail(EngineError::kBufferTooSmall);
  if (plan.store->codec == kCodecRaw) {
    return read_stored_records(*plan.store, plan.ids, plan.count,
                               {dst, static_cast<size_t>(dst_len)},
                               {.header_len = plan.header_len, .values_offset = values_offset});
  }
  return execute_compressed(plan, dst, values_offset, ends);
}

// Frees a plan that is not handed out; its stored ends are owned elsewhere
// until then.
struct PlanDestroyer {
  Allocator allocator;
  void operator()(RaggedGatherPlan* plan) const { allocator.destroy(plan); }
};
using PlanOwner = std::unique_ptr<RaggedGatherPlan, PlanDestroyer>;

void report(int32_t* code_out, EngineError e) {
  if (code_out != nullptr) *code_out = to_code32(e);
}

}  // namespace
}  // namespace vantrel::engine

using namespace vantrel::engine;

extern "C" RaggedGatherPlan* ragged_plan_create(NativeStore* store, const uint64_t* ids,
                                                size_t count, size_t header_len, uint64_t* ends,
                                                int32_t* code_out) {
  if (store == nullptr) {
    report(code_out, EngineError::kIoFailed);
    return nullptr;
  }
  if (count >= kMaxPlanRecords) {
    report(code_out, EngineError::kOutOfMemory);
    return nullptr;
  }
  if (count > 0 && (ids == nullptr || ends == nullptr)) {
    report(code_out, EngineError::kIoFailed);
    return nullptr;
  }
  Allocator allocator = store->executor->allocator;
  OwnedArray<uint64_t> stored_ends(allocator);
  if (!stored_ends.allocate(count, 8)) {
    report(code_out, EngineError::kOutOfMemory);
    return nullptr;
  }
  // Both allocations come before any index is read: a plan that cannot be
  // had is out of memory whatever the ids hold.
  PlanOwner made(allocator.make<RaggedGatherPlan>(
                     RaggedGatherPlan{allocator, store, ids, count, nullptr, header_len, 0, 0, 0}),
                 PlanDestroyer{allocator});
  if (made == nullptr) {
    report(code_out, EngineError::kOutOfMemory);
    return nullptr;
  }
  if (auto totals = plan_totals(*made, {ends, count}, stored_ends.span()); !totals) {
    report(code_out, totals.error());
    return nullptr;
  }
  made->stored_ends = stored_ends.release();
  return made.release();
}

extern "C" uint64_t ragged_plan_data_total(const RaggedGatherPlan* plan) {
  return plan == nullptr ? 0 : plan->values_total;
}

extern "C" int32_t ragged_plan_execute(const RaggedGatherPlan* plan, uint8_t* dst, size_t dst_len,
                                       size_t values_offset, const uint64_t* ends) {
  if (plan == nullptr) return to_code32(EngineError::kIoFailed);
  Status done = execute_plan(*plan, dst, dst_len, values_offset, ends);
  return done ? 0 : to_code32(done.error());
}

extern "C" void ragged_plan_release(RaggedGatherPlan* plan) {
  if (plan == nullptr) return;
  Allocator allocator = plan->allocator;
  allocator.free(plan->stored_ends, plan->count * sizeof(uint64_t), 8);
  allocator.destroy(plan);
}
