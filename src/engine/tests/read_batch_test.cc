// Batches of positional reads end the same way through an io_uring ring and
// through the plain read loop: every case runs on both paths.
#include "engine/read_batch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/file.h"
#include "engine/platform/uring.h"
#include "engine/ring_pool.h"
#include "engine/ring_reads.h"
#include "support/child_process.h"
#include "support/executor_ptr.h"
#include "support/pattern_file.h"
#include "support/process_counts.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using testing::ExecutorPtr;
using testing::make_executor;
using testing::pattern_byte;
using testing::TestDir;
using testing::wait_child;

enum class Path { kRing, kPlain };

// Hooks are plain functions; these say what they do in the test running now.
std::atomic<int> g_submits{0};
std::atomic<int> g_setup_errno{0};
std::atomic<int> g_submit_errno{0};
std::atomic<int> g_submit_failures_left{0};  // how many submissions fail; -1: all
std::atomic<int> g_read_calls{0};
std::atomic<uint64_t> g_failing_reads{0};  // bit k: the k-th read call (from 0) fails

std::atomic<int> g_completion_errno{0};
std::atomic<int> g_completion_failures_left{0};

int ring_hook(RingOp op) {
  if (op == RingOp::kSetup) return g_setup_errno.load();
  if (op == RingOp::kComplete) {
    if (g_completion_failures_left.load() <= 0) return 0;
    g_completion_failures_left.fetch_sub(1);
    return g_completion_errno.load();
  }
  g_submits.fetch_add(1);
  int left = g_submit_failures_left.load();
  if (left == 0) return 0;
  if (left > 0) g_submit_failures_left.fetch_sub(1);
  return g_submit_errno.load();
}

int read_hook(FileOp op) {
  if (op != FileOp::kRead) return 0;
  const int k = g_read_calls.fetch_add(1);
  return k < 64 && (g_failing_reads.load() >> k & 1) != 0 ? EIO : 0;
}

constexpr uint64_t kFileSize = 3 * 4096 + 100;

struct Case {
  const char* what;
  uint64_t offset;
  uint64_t len;
  ReadOutcome outcome;
  uint64_t bytes;  // how many leading bytes of the buffer hold the file's bytes
};

const Case kCases[] = {
    {"whole file", 0, kFileSize, ReadOutcome::kDone, kFileSize},
    {"one byte", 17, 1, ReadOutcome::kDone, 1},
    {"page inside", 4096, 4096, ReadOutcome::kDone, 4096},
    {"ends at the end", kFileSize - 300, 300, ReadOutcome::kDone, 300},
    {"empty", 5, 0, ReadOutcome::kDone, 0},
    {"empty past the end", kFileSize + 10, 0, ReadOutcome::kDone, 0},
    {"file ends mid-request", kFileSize - 50, 200, ReadOutcome::kShort, 50},
    {"starts at the end", kFileSize, 10, ReadOutcome::kShort, 0},
    {"starts past the end", kFileSize + 4096, 4096, ReadOutcome::kShort, 0},
    {"offset beyond 2^63", uint64_t{1} << 63, 16, ReadOutcome::kFailed, 0},
    {"offset that overflows while reading", uint64_t{INT64_MAX} - 2, 16, ReadOutcome::kFailed, 0},
};

// Reads every case in one batch; what first differs from the cases'
// outcomes and bytes, or "" when nothing does.
std::string read_cases(NativeExecutor& executor, int fd, const std::vector<Case>& cases) {
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<ReadRequest> requests;
  for (const Case& c : cases) {
    bufs.emplace_back(c.len + 8, 0xEE);
    requests.push_back({fd, bufs.back().data(), c.len, c.offset});
  }
  std::vector<ReadOutcome> outcomes(cases.size(), static_cast<ReadOutcome>(0xFF));
  read_batch(executor, requests, outcomes, ReadPath::kRing);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::ostringstream wrong;
    wrong << c.what << " (request " << i << "): ";
    if (outcomes[i] != c.outcome) {
      wrong << "outcome " << int(outcomes[i]) << " instead of " << int(c.outcome);
      return wrong.str();
    }
    for (uint64_t k = 0; k < c.bytes; ++k) {
      if (bufs[i][k] != pattern_byte(c.offset + k)) {
        wrong << "byte " << k << " is wrong";
        return wrong.str();
      }
    }
    if (c.outcome == ReadOutcome::kDone) {
      for (size_t k = c.len; k < bufs[i].size(); ++k) {
        if (bufs[i][k] != 0xEE) {
          wrong << "byte " << k << " past the request was written";
          return wrong.str();
        }
      }
    }
  }
  return "";
}

class ReadBatchTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    g_submits = 0;
    g_setup_errno = GetParam() == Path::kPlain ? ENOSYS : 0;
    g_submit_errno = 0;
    g_submit_failures_left = 0;
    g_completion_errno = 0;
    g_completion_failures_left = 0;
    g_read_calls = 0;
    g_failing_reads = 0;
    set_ring_fault_hook(ring_hook);
    if (GetParam() == Path::kRing) {
      auto ring = ring_create(process_allocator(), kReadBatchMax);
      if (!ring) {
#ifdef VANTREL_HAVE_URING
        if (ring.error() != ENOSYS && ring.error() != EPERM && ring.error() != EACCES &&
            ring.error() != EOPNOTSUPP) {
          FAIL() << "ring setup failed: " << ring.error();
        }
#endif
        GTEST_SKIP() << (ring.error() == EOPNOTSUPP ? "io_uring here cannot read (kernel before 5.6)"
                                                     : "no io_uring here")
                     << " (errno " << ring.error() << ")";
      }
      ring_destroy(process_allocator(), *ring);
    }
    executor_ = make_executor(4);
    file_ = testing::make_pattern_file(dir_.sub("data"), kFileSize);
    ASSERT_TRUE(file_.valid());
    if (GetParam() == Path::kRing && !ring_suits_file(file_.get(), 0)) {
      GTEST_SKIP() << "files here are read only the plain way";
    }
  }

  void TearDown() override {
    executor_.reset();
    set_ring_fault_hook(nullptr);
    set_file_fault_hook(nullptr);
    set_ring_read_limit(0);
  }

  // Reads every case of `cases` in one batch and checks each one's outcome and bytes.
  void read_and_check(const std::vector<Case>& cases, int fd = -2) {
    EXPECT_EQ(read_cases(*executor_, fd == -2 ? file_.get() : fd, cases), "");
    expect_path_taken();
  }

  void expect_path_taken() {
    if (GetParam() == Path::kRing) {
      EXPECT_GT(g_submits.load(), 0) << "the ring was not used";
    } else {
      EXPECT_EQ(g_submits.load(), 0) << "a ring was used";
    }
  }

  // Below the working directory: the temp directory is often a tmpfs,
  // whose files the ring leaves to the plain loop.
  TestDir dir_{"."};
  ExecutorPtr executor_;
  Fd file_;
};

INSTANTIATE_TEST_SUITE_P(BothPaths, ReadBatchTest, ::testing::Values(Path::kRing, Path::kPlain),
                         [](const auto& info) {
                           return std::string(info.param == Path::kRing ? "Ring" : "Plain");
                         });

// What only the ring path has: submissions, completions, a pool.
class RingReadBatchTest : public ReadBatchTest {};

INSTANTIATE_TEST_SUITE_P(RingPath, RingReadBatchTest, ::testing::Values(Path::kRing),
                         [](const auto&) { return std::string("Ring"); });

TEST_P(ReadBatchTest, EachCaseAlone) {
  for (const Case& c : kCases) read_and_check({c});
}

TEST_P(ReadBatchTest, AllCasesInOneBatch) {
  read_and_check({std::begin(kCases), std::end(kCases)});
}

// Reads cut into parts: every part completes short of the rest and is
// submitted again from where it stopped.
TEST_P(ReadBatchTest, ReadsCompletingInParts) {
  for (uint32_t limit : {1u, 7u, 4095u, 4096u}) {
    SCOPED_TRACE(limit);
    set_ring_read_limit(limit);
    read_and_check({std::begin(kCases), std::end(kCases)});
  }
}

TEST_P(ReadBatchTest, ManyRequestsAtOnce) {
  constexpr uint64_t kBig = 4u << 20;
  Fd big = testing::make_pattern_file(dir_.sub("big"), kBig);
  std::mt19937_64 rng(7);
  // A batch of the most one task hands over, and a longer one, which goes in parts.
  for (size_t count : {kReadBatchMax, kReadBatchMax, 3 * kReadBatchMax + 5}) {
    std::vector<Case> cases;
    for (size_t i = 0; i < count; ++i) {
      uint64_t len = 1 + rng() % 8192;
      uint64_t offset = rng() % (kBig - len);
      cases.push_back({"random", offset, len, ReadOutcome::kDone, len});
    }
    cases.back() = {"past the end", kBig - 10, 4096, ReadOutcome::kShort, 10};
    read_and_check(cases, big.get());
  }
}

TEST_P(ReadBatchTest, ReadErrorsOfTheDescriptor) {
  Fd dir = open_directory(dir_.path()).value();
  std::vector<ReadRequest> requests = {
      {dir.get(), nullptr, 0, 0},  // nothing to read: no call is made
      {-1, nullptr, 16, 0},
      {dir.get(), nullptr, 16, 0},
  };
  std::vector<uint8_t> buf(16);
  requests[1].buf = requests[2].buf = buf.data();
  std::vector<ReadOutcome> outcomes(requests.size());
  read_batch(*executor_, requests, outcomes, ReadPath::kRing);
  EXPECT_EQ(outcomes[0], ReadOutcome::kDone);
  EXPECT_EQ(outcomes[1], ReadOutcome::kFailed);
  EXPECT_EQ(outcomes[2], ReadOutcome::kFailed);
}

// Files that cannot be read without blocking (a memfd is a tmpfs file) are
// read the plain way, between ring reads of other files: a ring would hand
// each of their reads to a kernel worker thread.
TEST_P(ReadBatchTest, FilesReadOnlyBlockingGoThePlainWay) {
  Fd memory(memfd_create("pattern", MFD_CLOEXEC));
  ASSERT_TRUE(memory.valid());
  std::vector<uint8_t> bytes(kFileSize);
  for (uint64_t k = 0; k < kFileSize; ++k) bytes[k] = pattern_byte(k);
  ASSERT_TRUE(write_at(memory, bytes, 0).has_value());
  ASSERT_EQ(read_path_of(memory.get()), ReadPath::kPlain);
  const int threads = testing::stable_thread_count();
  std::vector<uint8_t> bufs(8 * 4096);
  // Even requests of the memfd, odd ones of the file on disk, each file's in a batch of its own.
  std::vector<ReadRequest> requests[2];
  for (size_t i = 0; i < 8; ++i) {
    const int fd = i % 2 == 0 ? memory.get() : file_.get();
    requests[i % 2].push_back({fd, bufs.data() + i * 4096, 4096, 1000 * i});
  }
  requests[1].back().offset = kFileSize - 10;
  const ReadPath paths[2] = {read_path_of(memory.get()), ReadPath::kRing};
  std::vector<ReadOutcome> outcomes[2] = {std::vector<ReadOutcome>(4),
                                          std::vector<ReadOutcome>(4)};
  for (int round = 0; round < 20; ++round) {
    for (int f = 0; f < 2; ++f) read_batch(*executor_, requests[f], outcomes[f], paths[f]);
  }
  for (int f = 0; f < 2; ++f) {
    for (size_t i = 0; i < requests[f].size(); ++i) {
      const bool last = f == 1 && i + 1 == requests[f].size();
      EXPECT_EQ(outcomes[f][i], last ? ReadOutcome::kShort : ReadOutcome::kDone) << f << " " << i;
      for (uint64_t k = 0; k < (last ? 10 : 4096); ++k) {
        ASSERT_EQ(requests[f][i].buf[k], pattern_byte(requests[f][i].offset + k)) << f << " " << i;
      }
    }
  }
  expect_path_taken();
  EXPECT_EQ(testing::stable_thread_count(), threads) << "a kernel worker thread was started";
}

// The file layer's fault hook fails the same requests on both paths.
TEST_P(ReadBatchTest, InjectedReadFailures) {
  constexpr size_t kCount = 8;
  const uint64_t patterns[] = {0b1, 0b10000000, 0b1001, 0b10101010, 0xFF};
  for (uint64_t failing : patterns) {
    SCOPED_TRACE(failing);
    g_read_calls = 0;
    g_failing_reads = failing;
    set_file_fault_hook(read_hook);
    std::vector<Case> cases;
    for (size_t i = 0; i < kCount; ++i) {
      const bool fails = (failing >> i & 1) != 0;
      cases.push_back({"request", 1000 * i, 900, fails ? ReadOutcome::kFailed : ReadOutcome::kDone,
                       fails ? 0u : 900u});
    }
    read_and_check(cases);
    set_file_fault_hook(nullptr);
    EXPECT_EQ(g_read_calls.load(), static_cast<int>(kCount)) << "one call per request";
  }
}

// When no ring can be set up, whatever the reason, the plain loop serves.
TEST_P(ReadBatchTest, RingSetupFailuresFallBackToPlainReads) {
  for (int e : {ENOSYS, EPERM, ENOMEM, EMFILE, ENFILE}) {
    SCOPED_TRACE(e);
    g_setup_errno = e;
    g_submits = 0;
    auto fresh = make_executor(2);
    std::swap(fresh, executor_);
    EXPECT_FALSE(ring_acquire(*executor_));
    std::vector<uint8_t> buf(4096);
    ReadRequest request{file_.get(), buf.data(), 4096, 4096};
    ReadOutcome outcome{};
    read_batch(*executor_, {&request, 1}, {&outcome, 1}, ReadPath::kRing);
    EXPECT_EQ(outcome, ReadOutcome::kDone);
    EXPECT_EQ(buf[100], pattern_byte(4196));
    EXPECT_EQ(g_submits.load(), 0);
  }
  if (GetParam() == Path::kRing) {
    // An injected refusal is not remembered as the kernel's.
    g_setup_errno = 0;
    EXPECT_TRUE(ring_acquire(*executor_));
  }
}

// A ring whose submission fails leaves its requests to the plain loop and is
// not pooled again; a refusal for want of resources, or a signal, is retried.
TEST_P(RingReadBatchTest, SubmissionFailures) {
  struct Failure {
    int error;
    int times;  // -1: every submission
    uint32_t read_limit;
    bool ring_kept;
  } failures[] = {
      {EIO, 1, 0, false},         {EBADF, -1, 0, false}, {EIO, 1, 100, false},
      {EINTR, 3, 0, true},        {EAGAIN, 3, 0, true},  {EBUSY, 2, 100, true},
      {EAGAIN, -1, 0, false},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(::testing::Message() << "errno " << f.error << " times " << f.times);
    set_ring_read_limit(f.read_limit);
    ring_pool_drain(*executor_);
    g_submit_errno = f.error;
    g_submit_failures_left = f.times;
    g_submits = 0;
    read_and_check({std::begin(kCases), std::end(kCases)});
    g_submit_failures_left = 0;
    EXPECT_EQ(executor_->ring_count, f.ring_kept ? 1u : 0u);
  }
  // Submission failing after some rounds went through: reads cut in parts
  // make many rounds, and the third one fails.
  set_ring_read_limit(512);
  ring_pool_drain(*executor_);
  g_submits = 0;
  struct ThirdFails {
    static int hook(RingOp op) {
      if (op != RingOp::kSubmit) return 0;
      return g_submits.fetch_add(1) == 2 ? EIO : 0;
    }
  };
  set_ring_fault_hook(ThirdFails::hook);
  read_and_check({std::begin(kCases), std::end(kCases)});
  EXPECT_GE(g_submits.load(), 3);
  EXPECT_EQ(executor_->ring_count, 0u);
}

// Completions that say nothing of the file (a signal, no resources, a read
// the kernel gave up) are read again, a few times on the ring and then by the
// plain loop; any other error ends the request as failed.
TEST_P(RingReadBatchTest, CompletionsReportingErrors) {
  const std::vector<Case> one_page = {{"page", 4096, 4096, ReadOutcome::kDone, 4096}};
  for (int e : {EINTR, EAGAIN, ECANCELED}) {
    for (int times : {1, 3, 1000}) {
      SCOPED_TRACE(::testing::Message() << "errno " << e << " times " << times);
      g_completion_errno = e;
      g_completion_failures_left = times;
      g_submits = 0;
      read_and_check(one_page);
      EXPECT_LE(g_submits.load(), 10) << "retried without end";
      EXPECT_EQ(executor_->ring_count, 1u) << "the ring itself is sound";
    }
  }
  g_completion_errno = EIO;
  g_completion_failures_left = 1000;
  std::vector<Case> failed;
  for (Case c : kCases) {
    // Only reads that reach the ring fail: empty ones and refused offsets do not.
    if (c.len > 0) {
      c.outcome = ReadOutcome::kFailed;
      c.bytes = 0;
    }
    failed.push_back(c);
  }
  read_and_check(failed);
}

// What a kernel says of ring reads it cannot carry out at all (an operation
// it does not know, an argument it refuses), at once or after other parts of
// the batch went through the ring: the plain loop reads what is left, with
// its own outcomes and bytes, and no ring serves reads in the process from
// then on. Each case runs in a child of its own, since that holds for good.
std::atomic<RingOp> g_refused_op{RingOp::kComplete};
std::atomic<int> g_refused_errno{0};
std::atomic<int> g_ops_before_refusal{0};

int refusing_hook(RingOp op) {
  if (op == RingOp::kSubmit) g_submits.fetch_add(1);
  if (op != g_refused_op.load()) return 0;
  return g_ops_before_refusal.fetch_sub(1) == 0 ? g_refused_errno.load() : 0;
}

// A forked child's exit code, saying first why it failed.
int child_failure(int code, const std::string& why) {
  std::fprintf(stderr, "child: %s\n", why.c_str());
  return code;
}

TEST_P(RingReadBatchTest, ReadsTheKernelRefusesGoThePlainWay) {
  struct Refusal {
    RingOp op;
    int error;
    int ops_before;  // completions or submissions of this kind that go through first
    uint32_t read_limit;
  } refusals[] = {
      {RingOp::kComplete, EINVAL, 0, 0},   {RingOp::kComplete, EOPNOTSUPP, 0, 0},
      {RingOp::kComplete, EINVAL, 5, 512}, {RingOp::kComplete, EOPNOTSUPP, 20, 100},
      {RingOp::kSubmit, EINVAL, 0, 0},     {RingOp::kSubmit, EOPNOTSUPP, 2, 512},
  };
  const std::vector<Case> all(std::begin(kCases), std::end(kCases));
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(::testing::Message() << (r.op == RingOp::kSubmit ? "submission" : "completion")
                                      << " errno " << r.error << " after " << r.ops_before);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      set_ring_read_limit(r.read_limit);
      g_refused_op = r.op;
      g_refused_errno = r.error;
      g_ops_before_refusal = r.ops_before;
      g_submits = 0;
      set_ring_fault_hook(refusing_hook);
      int code = 0;
      if (std::string wrong = read_cases(*executor_, file_.get(), all); !wrong.empty()) {
        code = child_failure(1, wrong);
      } else if (g_submits.load() == 0 || g_ops_before_refusal.load() >= 0) {
        code = child_failure(2, "the refusal never came");
      } else if (rings_refused() != r.error) {
        code = child_failure(3, "rings were not refused for good");
      } else if (executor_->ring_count != 0 || ring_acquire(*executor_)) {
        code = child_failure(4, "a ring is still handed out");
      } else {
        g_submits = 0;
        if (std::string wrong = read_cases(*executor_, file_.get(), all); !wrong.empty()) {
          code = child_failure(5, wrong);
        } else if (g_submits.load() != 0) {
          code = child_failure(6, "a later batch used a ring");
        }
      }
      _exit(code);
    }
    EXPECT_EQ(wait_child(pid), 0);
  }
  // The parent's rings serve on.
  g_submits = 0;
  read_and_check(all);
  EXPECT_EQ(rings_refused(), 0);
}

// Pooled rings are reused, at most lanes + 1 stay, and executor teardown
// closes every one.
TEST_P(RingReadBatchTest, PoolKeepsAtMostLanesPlusOneRings) {
  executor_.reset();
  const int fds_before = testing::open_fd_count();
  executor_ = make_executor(2);
  {
    std::vector<RingLease> leases;
    for (int i = 0; i < 6; ++i) {
      leases.push_back(ring_acquire(*executor_));
      ASSERT_TRUE(leases.back());
    }
    EXPECT_EQ(testing::open_fd_count(), fds_before + 6);
  }
  EXPECT_EQ(executor_->ring_count, 3u);
  EXPECT_EQ(testing::open_fd_count(), fds_before + 3);
  const Ring* pooled = &ring_acquire(*executor_).ring();
  EXPECT_EQ(&ring_acquire(*executor_).ring(), pooled) << "the ring handed back last is reused";
  executor_.reset();
  EXPECT_EQ(testing::open_fd_count(), fds_before);
}

// Reads `rounds` batches of the whole file in 64 parts; 0 when every byte
// came back right.
int read_rounds(NativeExecutor& executor, int fd, int rounds) {
  std::vector<uint8_t> buf(kFileSize);
  for (int round = 0; round < rounds; ++round) {
    std::vector<ReadRequest> requests;
    const uint64_t part = kFileSize / kReadBatchMax + 1;
    for (uint64_t off = 0; off < kFileSize; off += part) {
      requests.push_back({fd, buf.data() + off, std::min(part, kFileSize - off), off});
    }
    std::vector<ReadOutcome> outcomes(requests.size());
    std::fill(buf.begin(), buf.end(), 0);
    read_batch(executor, requests, outcomes, ReadPath::kRing);
    for (ReadOutcome o : outcomes) {
      if (o != ReadOutcome::kDone) return 1;
    }
    for (uint64_t k = 0; k < kFileSize; ++k) {
      if (buf[k] != pattern_byte(k)) return 2;
    }
  }
  return 0;
}

// A forked child never submits to its parent's rings (their memory is shared
// with the parent's kernel ring): it sets up its own, while the parent goes
// on reading through its pool.
TEST_P(ReadBatchTest, ForkedChildReadsThroughRingsOfItsOwn) {
  ASSERT_EQ(read_rounds(*executor_, file_.get(), 2), 0);
  { RingLease second = ring_acquire(*executor_), third = ring_acquire(*executor_); }
  const uint32_t pooled = executor_->ring_count;
  if (GetParam() == Path::kRing) {
    ASSERT_GE(pooled, 2u);
  }
  const int fds_before_fork = testing::open_fd_count();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = read_rounds(*executor_, file_.get(), 50);
    if (code == 0 && GetParam() == Path::kRing) {
      RingLease lease = ring_acquire(*executor_);
      if (!lease || lease.node().owner != getpid()) code = 3;
      // The parent's rings were closed, not kept: only the child's own are open.
      if (executor_->ring_count != 0) code = 4;
    }
    executor_.reset();
    if (code == 0 && testing::open_fd_count() != fds_before_fork - static_cast<int>(pooled)) {
      code = 5;
    }
    _exit(code);
  }
  EXPECT_EQ(read_rounds(*executor_, file_.get(), 50), 0);
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_EQ(executor_->ring_count, pooled);
}

// The errno with which ring setup fails here, or 0. Asked in a child, so
// that this process has still not asked the kernel anything of its rings.
int ring_setup_error_in_a_child() {
  const pid_t pid = fork();
  if (pid == 0) {
    auto ring = ring_create(process_allocator(), 1);
    _exit(ring ? 0 : ring.error());
  }
  return pid < 0 ? errno : wait_child(pid);
}

std::atomic<int> g_probes{0};

int reads_missing_hook(RingOp op) {
  if (op == RingOp::kSubmit) g_submits.fetch_add(1);
  if (op != RingOp::kProbe) return 0;
  g_probes.fetch_add(1);
  return EOPNOTSUPP;
}

// What the probe test checks in its fresh process; 0 when all held.
int read_with_rings_that_cannot_read() {
  set_ring_fault_hook(reads_missing_hook);
  TestDir dir(".");
  Fd file = testing::make_pattern_file(dir.sub("data"), kFileSize);
  ExecutorPtr executor = make_executor(2);
  const std::vector<Case> all(std::begin(kCases), std::end(kCases));
  for (int round = 0; round < 3; ++round) {
    if (ring_acquire(*executor)) return child_failure(1, "a ring was handed out");
    if (std::string wrong = read_cases(*executor, file.get(), all); !wrong.empty()) {
      return child_failure(2, wrong);
    }
  }
  auto ring = ring_create(process_allocator(), kReadBatchMax);
  if (ring || ring.error() != EOPNOTSUPP) return child_failure(3, "a ring could be made");
  if (g_probes.load() != 1) return child_failure(4, "the kernel was not asked exactly once");
  if (g_submits.load() != 0) return child_failure(5, "a ring was submitted to");
  return 0;
}

// Kernels 5.1 to 5.5 make rings on which every read fails; their answer to
// the probe, that rings cannot read, leaves every batch to the plain loop,
// with its outcomes and bytes, and holds for the process: the kernel is asked
// once and no ring is made again. The process must not have asked yet: the
// checks run in a fresh one.
TEST(RingProbe, RingsThatCannotReadAreNeverUsed) {
  if (int e = ring_setup_error_in_a_child()) GTEST_SKIP() << "no io_uring here (errno " << e << ")";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(read_with_rings_that_cannot_read()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel::engine
