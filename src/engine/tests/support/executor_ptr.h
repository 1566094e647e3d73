// Owns an executor for one test.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_EXECUTOR_PTR_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_EXECUTOR_PTR_H_

#include <memory>

#include "engine/store.h"

namespace vantrel::engine::testing {

// unique_ptr does not call its deleter on a null pointer, so executor_destroy never receives null
// from here.
struct ExecutorDeleter {
  void operator()(NativeExecutor* ex) const { executor_destroy(ex); }
};
using ExecutorPtr = std::unique_ptr<NativeExecutor, ExecutorDeleter>;

// The result is not checked here; a test gets whatever executor_create returned.
inline ExecutorPtr make_executor(uint32_t lanes) {
  return ExecutorPtr(executor_create(lanes, nullptr));
}

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_EXECUTOR_PTR_H_
