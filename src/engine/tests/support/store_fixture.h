// A test with an executor and a fresh directory to make stores in.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_STORE_FIXTURE_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include "support/executor_ptr.h"
#include "support/test_dir.h"

namespace vantrel::engine::testing {

class StoreFixture : public ::testing::Test {
 protected:
  ExecutorPtr ex_ = make_executor(3);
  TestDir dir_;
};

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_STORE_FIXTURE_H_
