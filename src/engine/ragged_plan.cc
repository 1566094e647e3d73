// The ragged gather plan: lengths and totals first, so the caller can lay out
// and allocate its destination once, then the reads (and decodes) into it.
#include <memory>

#include "engine/compressed_gather.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "engine/owned_array.h"
#include "engine/records.h"

// Made complete by ragged_plan_create and never changed after; execution only
// reads it. The plan keeps the records its lookup found (entry and shard):
// committed entries never change, so execution reads records by them without
// reading the index, or the caller's ids, again.
struct RaggedGatherPlan {
  vantrel::engine::Allocator allocator;
  NativeStore* store = nullptr;
  uint64_t count = 0;
  vantrel::engine::FoundRecord* found = nullptr;  // owned, count records
  uint64_t header_len = 0;
  uint64_t values_total = 0;
};

namespace vantrel::engine {
namespace {

// Records and totals of a plan; `ends` receives the cumulative value ends.
Status plan_totals(RaggedGatherPlan& plan, const uint64_t* ids, std::span<uint64_t> ends,
                   std::span<FoundRecord> found) {
  if (auto looked_up = lookup_entries(*plan.store, ids, found); !looked_up) return looked_up;
  if (auto total = check_stored_total(found); !total) return total;

  uint64_t values_total = 0;
  for (uint64_t i = 0; i < plan.count; ++i) {
    const uint64_t raw_len = found[i].entry.raw_len;
    // Every record holds at least one value byte after its header.
    if (raw_len <= plan.header_len) return fail(EngineError::kCorruptRecord);
    if (__builtin_add_overflow(values_total, raw_len - plan.header_len, &values_total)) {
      return fail(EngineError::kStoreFull);
    }
    ends[i] = values_total;
  }
  plan.values_total = values_total;
  // All raw bytes of the records, headers included, must be countable too.
  uint64_t header_region, decoded_total;
  if (__builtin_mul_overflow(plan.count, plan.header_len, &header_region) ||
      __builtin_add_overflow(header_region, values_total, &decoded_total)) {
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

// Compressed codecs: one fan-out that reads and decodes every record into
// its places, placed by the plan's ends.
Status execute_compressed(const RaggedGatherPlan& plan, uint8_t* dst, uint64_t values_offset,
                          const uint64_t* ends) {
  if (auto ends_ok = check_value_ends(plan, ends); !ends_ok) return ends_ok;
  std::span<const FoundRecord> found{plan.found, static_cast<size_t>(plan.count)};
  if (plan.header_len == 0) {
    const RaggedValuesTarget values{dst + values_offset, plan.values_total, ends, plan.count};
    return gather_frames(*plan.store, found, values);
  }
  const RaggedSplitTarget split{dst, dst + values_offset, ends, plan.count, plan.header_len};
  return gather_frames(*plan.store, found, split);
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
  if (plan.count == 0) return {};
  if (plan.store->codec == kCodecRaw) {
    return read_found_records(*plan.store, {plan.found, static_cast<size_t>(plan.count)},
                              {dst, static_cast<size_t>(dst_len)},
                              {.header_len = plan.header_len, .values_offset = values_offset});
  }
  return execute_compressed(plan, dst, values_offset, ends);
}

// Frees a plan that is not handed out; its records are owned elsewhere until
// then.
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
  if (count >= kPlanRecordsLimit) {
    report(code_out, EngineError::kOutOfMemory);
    return nullptr;
  }
  if (count > 0 && (ids == nullptr || ends == nullptr)) {
    report(code_out, EngineError::kIoFailed);
    return nullptr;
  }
  Allocator allocator = store->executor->allocator;
  OwnedArray<FoundRecord> found(allocator);
  if (!found.allocate(count, 8)) {
    report(code_out, EngineError::kOutOfMemory);
    return nullptr;
  }
  // Both allocations come before any index is read: a plan that cannot be
  // had is out of memory whatever the ids hold.
  PlanOwner made(allocator.make<RaggedGatherPlan>(
                     RaggedGatherPlan{allocator, store, count, nullptr, header_len, 0}),
                 PlanDestroyer{allocator});
  if (made == nullptr) {
    report(code_out, EngineError::kOutOfMemory);
    return nullptr;
  }
  if (auto totals = plan_totals(*made, ids, {ends, count}, found.span()); !totals) {
    report(code_out, totals.error());
    return nullptr;
  }
  made->found = found.release();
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
  allocator.free(plan->found, plan->count * sizeof(FoundRecord), 8);
  allocator.destroy(plan);
}
