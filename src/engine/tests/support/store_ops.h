// Store handles for tests: RAII ownership and calls with std::string paths.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_STORE_OPS_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_STORE_OPS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"

namespace vantrel::engine::testing {

struct StoreCloser {
  void operator()(NativeStore* s) const { store_close(s); }
};
using StorePtr = std::unique_ptr<NativeStore, StoreCloser>;

inline const std::vector<uint8_t> kSchema = {'s', 'c', 'h'};

struct CreateResult {
  StorePtr store;
  int32_t code = -2;  // the preset the Python layer uses
};

CreateResult create(NativeExecutor* ex, const std::string& path, uint8_t codec = 0,
                    uint8_t shards = 1, const std::vector<uint8_t>& dict = {},
                    const std::vector<uint8_t>& schema = kSchema);

struct OpenResult {
  StorePtr store;
  int32_t code = -2;
  std::vector<uint8_t> schema;
};

OpenResult open(NativeExecutor* ex, const std::string& path, size_t schema_cap = 4096);

// Appends records the way a commit leaves them (bytes at the committed ends
// of their shards, then index entries, then the published sizes and count),
// for tests of what sync and open do with committed data.
void commit_raw(NativeStore* store, const std::vector<std::vector<uint8_t>>& records);

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_STORE_OPS_H_
