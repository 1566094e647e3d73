// What the engine holds across fork(), so that a child inherits it whole.
//
// fork() copies the calling thread only, while the parent's other threads
// keep running until the kernel has copied the process. Whatever one of them
// held at that moment would stay held in the child for ever (a mutex, a
// pool half unlinked), and whatever one of them was opening and publishing
// could reach the child half done: the kernel copies the descriptor table
// before the memory, so a slot published in between names a descriptor the
// child lacks, or one that is another file's there.
//
// So every lock the engine takes on its way through a call, and the one
// under which descriptors are opened and published lazily, is held by the
// forking thread across fork() through the handlers registered here, one
// set per stage; a child also learns that it is one (fork_generation).
// What a thread of the parent holds beyond these (a store's store_lock, a
// batch half run, a scratch node in use) the child never waits for: it
// refuses to change an inherited store (store_commit, store_sync) and
// forgets the parent's workers.
//
// One pthread_atfork registration serves the whole process. Prepare handlers
// run in stage order, parent and child handlers in the reverse order. No
// path of the engine nests the locks of two stages, and none of them is
// taken by a caller that holds another one while it waits (a commit holds
// store_lock while it fans out and takes pool or runtime mutexes, but no
// stage takes a store_lock), so the handlers cannot deadlock.
#ifndef VANTREL_ENGINE_PLATFORM_FORK_GUARD_H_
#define VANTREL_ENGINE_PLATFORM_FORK_GUARD_H_

#include <cstdint>

namespace vantrel::engine {

enum class ForkStage : uint8_t {
  kLaneFiles,  // the process-wide lock over opening the tasks' descriptors
  kExecutors,  // every executor's pool mutex
  kRuntimes,   // every task runtime's mutex; a child forgets the workers
  kCount,
};

// Each runs on the forking thread: prepare before fork(), parent and child
// after it in the process of that name.
struct ForkHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};

// Registers the stage's handlers, which must live for the whole process.
// Each stage registers during static initialisation, before any thread of
// the engine exists; a second registration of a stage replaces the first.
// Returns true, so that a namespace-scope constant can hold the call.
bool register_fork_handlers(ForkStage stage, const ForkHandlers& handlers);

// 0 in a process that no fork() has made since the engine was loaded,
// raised by one in every child (before any stage's child handler runs).
uint64_t fork_generation();

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_FORK_GUARD_H_
