// Broken contracts stop a Debug build (the sanitizer builds are Debug) with
// the place of the check; each case breaks one precondition written at a
// declaration, or reaches a branch its callers rule out.
#include "engine/contract.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>

#include "engine/errors.h"
#include "engine/format.h"
#include "engine/node_pool.h"
#include "engine/owned_array.h"
#include "engine/platform/descriptor_budget.h"
#include "engine/platform/mutex.h"
#include "engine/scratch.h"
#include "support/executor_ptr.h"

namespace vantrel::engine {
namespace {

TEST(Contract, BrokenPreconditionsStopDebugBuilds) {
  if (!kContractsChecked) GTEST_SKIP() << "contracts are checked in Debug builds only";
  struct Case {
    const char* what;
    std::function<void()> breach;
  } cases[] = {
      {"an element past the end of an array",
       [] {
         OwnedArray<uint64_t> a(process_allocator());
         ASSERT_TRUE(a.allocate(2));
         a[2] = 1;
       }},
      {"unlocking a mutex nobody holds", [] { Mutex().unlock(); }},
      {"a descriptor given back that was never counted",
       [] { DescriptorBudget(1, 1).release(); }},
      {"a node pooled twice",
       [] {
         auto ex = testing::make_executor(2);
         ScratchNode node;
         NodeList<ScratchNode> list{ex->pool_head, ex->pool_count};
         ASSERT_TRUE(pool_push(*ex, list, &node));
         node.next = nullptr;
         pool_push(*ex, list, &node);
       }},
      {"a shard the format does not have",
       [] {
         std::array<char, 16> name;
         shard_file_name(name, kMaxDataShards);
       }},
      {"a failure of no kind", [] { (void)fail(EngineError::kNone); }},
      {"a first-error slot holding something no task stores", [] { from_code(-14); }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.breach(), "broken contract") << c.what;
  }
}

}  // namespace
}  // namespace vantrel::engine
