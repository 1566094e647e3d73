// The plain reader: one positional read loop after the other.
#include "engine/read_batch.h"

#include "engine/platform/file.h"

namespace vantrel::engine {

void read_batch(NativeExecutor&, std::span<const ReadRequest> requests,
                std::span<ReadOutcome> outcomes) {
  for (size_t i = 0; i < requests.size(); ++i) {
    const ReadRequest& r = requests[i];
    auto got = read_at(r.fd, {r.buf, static_cast<size_t>(r.len)}, r.offset);
    outcomes[i] = !got ? ReadOutcome::kFailed
                       : (*got < r.len ? ReadOutcome::kShort : ReadOutcome::kDone);
  }
}

}  // namespace vantrel::engine
