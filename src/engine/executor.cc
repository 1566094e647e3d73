// executor_create/executor_destroy, the store accounting that defers a
// requested destruction to the close of the last store, and the fan-out of a
// batch over the executor's tasks.
#include "engine/executor.h"

#include "engine/platform/fork_guard.h"
#include "engine/platform/registry.h"
#include "engine/ring_pool.h"
#include "engine/scratch.h"

namespace vantrel::engine {
namespace {

// store_refs: open stores in the low 31 bits, the destroy request in the top bit.
constexpr uint32_t kDestroyRequested = 0x80000000u;

// Every executor of the process, so that the fork handlers hold their pool
// mutexes across fork().
constinit Registry<NativeExecutor, &NativeExecutor::live> g_executors;

void hold_pools() { g_executors.hold_all<&NativeExecutor::pool_mutex>(); }
void release_pools() { g_executors.release_all<&NativeExecutor::pool_mutex>(); }

constexpr ForkHandlers kPoolForkHandlers{hold_pools, release_pools, release_pools};
[[maybe_unused]] const bool g_fork_registered =
    register_fork_handlers(ForkStage::kExecutors, kPoolForkHandlers);

void do_nothing(int) {}

void install_signal_handlers(NativeExecutor& ex) {
  // No SA_RESTART: a system call these signals interrupt fails with EINTR.
  struct sigaction action {};
  action.sa_handler = do_nothing;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // A failed installation is ignored: restoring what is in place then changes nothing.
  if (sigaction(SIGIO, &action, &ex.saved_sigio) != 0) sigaction(SIGIO, nullptr, &ex.saved_sigio);
  if (sigaction(SIGPIPE, &action, &ex.saved_sigpipe) != 0) {
    sigaction(SIGPIPE, nullptr, &ex.saved_sigpipe);
  }
  ex.signals_installed = true;
}

void restore_signal_handlers(NativeExecutor& ex) {
  if (!ex.signals_installed) return;
  sigaction(SIGIO, &ex.saved_sigio, nullptr);
  sigaction(SIGPIPE, &ex.saved_sigpipe, nullptr);
}

void destroy_now(NativeExecutor* ex) {
  g_executors.remove(*ex);
  runtime_destroy(ex->runtime);
  restore_signal_handlers(*ex);
  while (ScratchNode* node = ex->pool_head) {
    ex->pool_head = node->next;
    scratch_destroy(*ex, node);
  }
  ring_pool_drain(*ex);
  Allocator allocator = ex->allocator;
  allocator.destroy(ex);
}

}  // namespace

NativeExecutor* executor_create_with(Allocator allocator, uint32_t lanes, int32_t* code_out) {
  auto* ex = allocator.make<NativeExecutor>();
  if (ex == nullptr) {
    if (code_out != nullptr) *code_out = to_code32(EngineError::kOutOfMemory);
    return nullptr;
  }
  ex->allocator = allocator;
  ex->lanes = lanes == 0 ? 1 : lanes;
  ex->runtime = runtime_create(allocator, ex->lanes, kWorkerStackSize);
  if (ex->runtime == nullptr) {
    allocator.destroy(ex);
    if (code_out != nullptr) *code_out = to_code32(EngineError::kOutOfMemory);
    return nullptr;
  }
  g_executors.add(*ex);
  install_signal_handlers(*ex);
  return ex;
}

void executor_retain_store(NativeExecutor& executor) {
  executor.store_refs.fetch_add(1, std::memory_order_relaxed);
}

void executor_release_store(NativeExecutor* executor) {
  if (executor == nullptr) return;
  uint32_t old = executor->store_refs.fetch_sub(1, std::memory_order_acq_rel);
  if (old == (kDestroyRequested | 1)) destroy_now(executor);
}

uint32_t fan_out(NativeExecutor& executor, uint64_t items, void* job, TaskEntry entry) {
  if (items == 0) return 0;
  uint32_t n = items < executor.lanes ? static_cast<uint32_t>(items) : executor.lanes;
  if (n == 1) {
    entry(TaskClosure{job, 0, 1});
    return 1;
  }
  run_batch(*executor.runtime, job, n, entry);
  return n;
}

}  // namespace vantrel::engine

using vantrel::engine::process_allocator;

extern "C" NativeExecutor* executor_create(uint32_t lanes, int32_t* code_out) {
  return vantrel::engine::executor_create_with(process_allocator(), lanes, code_out);
}

extern "C" void executor_destroy(NativeExecutor* executor) {
  if (executor == nullptr) return;
  uint32_t old = executor->store_refs.fetch_or(vantrel::engine::kDestroyRequested,
                                               std::memory_order_acq_rel);
  // A second request is ignored; with stores open the last store_close destroys.
  if ((old & vantrel::engine::kDestroyRequested) != 0) return;
  if ((old & ~vantrel::engine::kDestroyRequested) == 0) vantrel::engine::destroy_now(executor);
}
