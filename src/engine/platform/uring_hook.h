// What the test hook of the ring layer asks of the next setup or submission.
#ifndef VANTREL_ENGINE_PLATFORM_URING_HOOK_H_
#define VANTREL_ENGINE_PLATFORM_URING_HOOK_H_

#include "engine/platform/uring.h"

namespace vantrel::engine {

// The errno a test wants this ring operation to fail with, or 0.
int ring_injected(RingOp op);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_URING_HOOK_H_
