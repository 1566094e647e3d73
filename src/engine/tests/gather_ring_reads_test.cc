// Gathers of a store on disk read through io_uring wherever the kernel and
// the file system let them, so that a green run cannot hide a ring path that
// never ran (a regression that always picks the plain loop). Where rings
// cannot serve here, the test is skipped and says why; CTest then lists it
// as not run. In a build without io_uring every read is a plain one.
//
// One test only: CTest takes a skip message in its output for the whole
// binary's verdict.
#include <linux/io_uring.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "engine/platform/uring.h"
#include "support/batch_store.h"
#include "support/pattern_file.h"

namespace vantrel::engine::testing {
namespace {

std::atomic<int> g_ring_reads{0};

int count_ring_reads(RingOp op) {
  if (op == RingOp::kComplete) g_ring_reads.fetch_add(1);
  return 0;
}

std::string file_system_name(const std::string& dir) {
  struct statfs fs{};
  if (statfs(dir.c_str(), &fs) != 0) return "file system of unknown type";
  switch (fs.f_type) {
    case TMPFS_MAGIC:
      return "tmpfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlay";
    default:
      break;
  }
  std::ostringstream name;
  name << "file system of type 0x" << std::hex << fs.f_type;
  return name.str();
}

// Why gathers of stores under `dir` cannot read through rings here, or "".
// Asked of the kernel and the file system directly: the engine's own
// answers are what the test checks.
std::string why_rings_cannot_serve(const std::string& dir) {
  io_uring_params params{};
  const long ring = syscall(__NR_io_uring_setup, 1, &params);
  if (ring < 0) return std::string("the kernel refuses io_uring (") + std::strerror(errno) + ")";
  ::close(static_cast<int>(ring));
  utsname kernel{};
  int major = 0;
  int minor = 0;
  if (uname(&kernel) == 0 && std::sscanf(kernel.release, "%d.%d", &major, &minor) == 2 &&
      (major < 5 || (major == 5 && minor < 6))) {
    return std::string("the io_uring of kernel ") + kernel.release + " cannot read (before 5.6)";
  }
  Fd file = make_pattern_file(dir + "/probe", 4096);
  uint8_t byte;
  iovec one{&byte, 1};
  if (preadv2(file.get(), &one, 1, 0, RWF_NOWAIT) < 0 && errno != EAGAIN) {
    return dir + " is on " + file_system_name(dir) + ", whose files cannot be read without blocking";
  }
  return "";
}

constexpr uint64_t kRecords = 48;
constexpr uint64_t kLen = 200;
constexpr uint64_t kHeaderLen = 8;

enum class Gather { kDense, kRaggedValues, kRaggedHeaders };

const char* name_of(Gather g) {
  switch (g) {
    case Gather::kDense:
      return "dense gather";
    case Gather::kRaggedValues:
      return "ragged gather, values only";
    case Gather::kRaggedHeaders:
      return "ragged gather with headers";
  }
  return "";
}

// Gathers every record in reverse order; true when each came back whole.
bool gather_and_check(NativeStore* store, Gather g) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < kRecords; ++i) ids.push_back(kRecords - 1 - i);
  Bytes expected;
  for (uint64_t id : ids) {
    const Bytes r = record_content(id, kLen);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  if (g == Gather::kDense) {
    Bytes dst(kRecords * kLen);
    return store_dense_gather(store, ids.data(), ids.size(), dst.data(), kLen) == 0 &&
           dst == expected;
  }
  const uint64_t header_len = g == Gather::kRaggedHeaders ? kHeaderLen : 0;
  RaggedGathered got = gather_ragged(store, ids, header_len);
  if (got.code != 0) return false;
  Bytes whole;
  for (uint64_t i = 0; i < kRecords; ++i) {
    whole.insert(whole.end(), got.headers.begin() + i * header_len,
                 got.headers.begin() + (i + 1) * header_len);
    whole.insert(whole.end(), got.values.begin() + (i == 0 ? 0 : got.ends[i - 1]),
                 got.values.begin() + got.ends[i]);
  }
  return whole == expected;
}

TEST(GatherRingReads, GathersOfAStoreOnDiskReadThroughRings) {
  TestDir dir;
#ifdef VANTREL_HAVE_URING
  if (std::string why = why_rings_cannot_serve(dir.path()); !why.empty()) {
    GTEST_SKIP() << "gathers read without io_uring here: " << why;
  }
  const bool rings = true;
#else
  const bool rings = false;
#endif
  set_ring_fault_hook(count_ring_reads);
  for (uint8_t codec : {0, 1, 2}) {
    const std::string path = dir.sub("s" + std::to_string(codec));
    ExecutorPtr executor = make_executor(4);
    std::vector<Bytes> rows;
    for (uint64_t id = 0; id < kRecords; ++id) rows.push_back(record_content(id, kLen));
    StorePtr store = create_store(executor.get(), path, codec, 3);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(append_dense(store.get(), rows), 0);
    // The handle that made the store and one that opened it decide their
    // read path each; a creating handle of a zstd_dict store holds no
    // dictionary to decode with.
    for (bool reopened : {false, true}) {
      if (reopened) {
        ASSERT_EQ(store_sync(store.get()), 0);
        store.reset();
        store = open_store(executor.get(), path);
        ASSERT_NE(store, nullptr);
      } else if (codec == 2) {
        continue;
      }
      for (Gather g : {Gather::kDense, Gather::kRaggedValues, Gather::kRaggedHeaders}) {
        SCOPED_TRACE(::testing::Message() << "codec " << int(codec) << ", "
                                          << (reopened ? "opened" : "creating") << " handle, "
                                          << name_of(g));
        g_ring_reads = 0;
        EXPECT_TRUE(gather_and_check(store.get(), g));
        if (rings) {
          EXPECT_GT(g_ring_reads.load(), 0) << "the gather read without a ring";
        } else {
          EXPECT_EQ(g_ring_reads.load(), 0);
        }
      }
    }
  }
  set_ring_fault_hook(nullptr);
}

}  // namespace
}  // namespace vantrel::engine::testing
