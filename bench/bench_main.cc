// vantrel_bench: batch gathers and appends of the engine, each beside the
// limits it cannot beat, measured on the same bytes in the same run.
//
// Own flags (the rest go to Google Benchmark):
//   --store-mib=N   raw size of each gather store (default 1024)
//   --dir=PATH      where the stores live and are kept between runs
//                   (default build/bench-data)
//   --min-time=S    seconds each measurement runs at least (default 0.15)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "baselines.h"
#include "bench_data.h"
#include "cpu_confine.h"
#include "cpu_time.h"
#include "engine/store.h"
#include "page_cache.h"

namespace vantrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSizes[] = {64, 4096, 256 << 10};
constexpr uint8_t kCodecs[] = {0, 1, 2};
constexpr uint32_t kLanes[] = {1, 2, 4, 8};
constexpr int kIdBatches = 8;
// Files idle for about a minute lose their page-cache pages here.
constexpr double kRewarmSeconds = 20;
// Header bytes of the ragged gathers with headers; every record is longer.
constexpr uint64_t kRaggedHeader = 16;
// The value region's alignment in the Python module's ragged layout.
constexpr uint64_t kValuesAlign = 16;
// Batches of a cold row: each id batch twice. A fixed count, because every
// batch costs an eviction and milliseconds of reads.
constexpr int kColdBatches = 2 * kIdBatches;
// The confined pass: CPUs the process keeps.
constexpr unsigned kConfinedCpus = 4;

struct Options {
  uint64_t store_mib = 1024;
  std::string dir = "build/bench-data";
  double min_time = 0.15;
};
Options g_options;

// Seconds per batch and bytes per batch of every finished measurement, the
// 99th percentile of the batch times, the
// process CPU time per batch (all threads), and for the pread loop the CPU
// its threads spent reading; for cold rows the largest fraction of the store
// cached just before an eviction (the check sees cached pages) and after one.
struct Measured {
  double seconds_per_batch = 0;
  double bytes_per_batch = 0;
  double p99_seconds = 0;
  double cpu_per_batch = 0;
  double work_cpu_per_batch = 0;
  double resident_before_evict = 0;
  double resident_after_evict = 0;
};
std::map<std::string, Measured> g_results;

std::string key(const char* what, uint8_t codec, uint64_t size, uint32_t lanes, const char* how) {
  return std::string(what) + "/" + codec_name(codec) + "/" + std::to_string(size) +
         "/lanes:" + std::to_string(lanes) + "/" + how;
}

// What one codec and record size share: the store, id batches, their frames,
// the destination, and one engine handle per lane count.
struct Group {
  struct Engine {
    NativeExecutor* executor = nullptr;
    NativeStore* store = nullptr;
  };
  StoreFiles files;
  std::vector<std::vector<uint64_t>> batches;
  std::vector<BatchFrames> frames;
  std::vector<uint8_t> dst;
  std::vector<uint8_t> ragged_dst;  // headers, then values from an aligned offset
  std::map<uint32_t, Engine> engines;
  Clock::time_point warmed;

  ~Group() {
    for (auto& [lanes, e] : engines) {
      store_close(e.store);
      executor_destroy(e.executor);
    }
  }

  Engine& engine(uint32_t lanes) {
    Engine& e = engines[lanes];
    if (e.store == nullptr) {
      e.executor = executor_create(lanes, nullptr);
      uint8_t schema[2040];
      uint64_t schema_len = 0;
      int32_t code = -2;
      e.store = store_open(e.executor, reinterpret_cast<const uint8_t*>(files.path.data()),
                           files.path.size(), schema, sizeof schema, &schema_len, &code);
      if (e.store == nullptr) {
        std::fprintf(stderr, "vantrel_bench: store_open failed with %d\n", code);
        std::exit(1);
      }
    }
    return e;
  }

  void warm_if_idle() {
    const std::chrono::duration<double> idle = Clock::now() - warmed;
    if (idle.count() < kRewarmSeconds) return;
    warm_store(files);
    warmed = Clock::now();
  }
};

const Pattern& pattern() {
  static const Pattern p;
  return p;
}

// Benchmarks run in registration order, so one group is live at a time.
std::unique_ptr<Group> g_group;

// rewarm false: leave the page cache as it is (the cold rows evict it).
Group& enter_group(uint8_t codec, uint64_t size, bool rewarm = true) {
  if (g_group && g_group->files.codec == codec && g_group->files.size == size) {
    if (rewarm) g_group->warm_if_idle();
    return *g_group;
  }
  g_group.reset();
  auto g = std::make_unique<Group>();
  g->files = ensure_store(g_options.dir, codec, size, g_options.store_mib << 20, pattern());
  g->batches = random_batches(g->files.records, kIdBatches, 1000 * codec + size);
  if (codec != 0) {
    StoreFds fds(g->files);
    for (const auto& ids : g->batches) g->frames.push_back(read_frames(fds, ids));
  }
  g->dst.assign(kBatchRecords * size, 1);
  g->ragged_dst.assign(kBatchRecords * size + kValuesAlign, 1);
  warm_store(g->files);
  g->warmed = Clock::now();
  g_group = std::move(g);
  return *g_group;
}

// Times `batch(b)` for every iteration and keeps the last run's figures.
// The 99th percentile of batch times (ns), in seconds.
double p99_seconds(std::vector<uint64_t>& times) {
  if (times.empty()) return 0;
  const size_t at = (times.size() * 99 + 99) / 100 - 1;
  std::nth_element(times.begin(), times.begin() + at, times.end());
  return static_cast<double>(times[at]) * 1e-9;
}

template <class Batch>
void measure(benchmark::State& state, const std::string& name, uint64_t size, Batch&& batch) {
  uint64_t b = 0;
  std::vector<uint64_t> times;
  times.reserve(state.max_iterations);
  const auto start = Clock::now();
  const uint64_t cpu_start = process_cpu_ns();
  for (auto _ : state) {
    const uint64_t batch_start = wall_ns();
    if (!batch(b++)) {
      state.SkipWithError("batch failed");
      return;
    }
    times.push_back(wall_ns() - batch_start);
  }
  const uint64_t cpu = process_cpu_ns() - cpu_start;
  const std::chrono::duration<double> took = Clock::now() - start;
  const double bytes = static_cast<double>(kBatchRecords * size);
  const double batches = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
  state.SetBytesProcessed(state.iterations() * kBatchRecords * size);
  g_results[name] = {took.count() / batches, bytes, p99_seconds(times),
                     static_cast<double>(cpu) * 1e-9 / batches};
}

// The engine's dense gather of id batch b into the group's destination.
bool dense_gather(const Group::Engine& e, Group& g, uint64_t b) {
  const auto& ids = g.batches[b % kIdBatches];
  return store_dense_gather(e.store, ids.data(), ids.size(), g.dst.data(), g.files.size) == 0;
}

// Record k of every store is pattern().record(k, size); true when the
// gathered bytes are the records'.
bool dense_matches(const std::vector<uint64_t>& ids, const uint8_t* dst, uint64_t size) {
  for (uint64_t i = 0; i < ids.size(); ++i) {
    if (std::memcmp(dst + i * size, pattern().record(ids[i], size), size) != 0) return false;
  }
  return true;
}

bool ragged_matches(const std::vector<uint64_t>& ids, const uint8_t* dst, uint64_t size,
                    uint64_t header_len, uint64_t values_offset) {
  const uint64_t values_len = size - header_len;
  for (uint64_t i = 0; i < ids.size(); ++i) {
    const uint8_t* record = pattern().record(ids[i], size);
    if (std::memcmp(dst + i * header_len, record, header_len) != 0 ||
        std::memcmp(dst + values_offset + i * values_len, record + header_len, values_len) != 0) {
      return false;
    }
  }
  return true;
}

// The CPUs of the confined pass, once it has begun.
std::string g_confined_cpus;

// Confines every thread of the process, once. The group goes first, so that
// engine workers and floor threads are all made afresh under confinement.
bool confine_once() {
  static const bool confined = [] {
    g_group.reset();
    g_confined_cpus = confine_to_cpus(kConfinedCpus);
    if (!g_confined_cpus.empty()) {
      std::fprintf(stderr, "confined to CPUs %s\n", g_confined_cpus.c_str());
    }
    return !g_confined_cpus.empty();
  }();
  return confined;
}

// Registers one gather row under `what`: gather, or confined for the pass
// with the process held to kConfinedCpus CPUs (registered after all others,
// as benchmarks run in registration order).
template <class Body>
void add_gather_row(const char* what, uint8_t codec, uint64_t size, uint32_t lanes,
                    const char* how, Body body) {
  const std::string name = key(what, codec, size, lanes, how);
  const bool confined = std::strcmp(what, "confined") == 0;
  benchmark::RegisterBenchmark(name, [=](benchmark::State& state) {
    if (confined && !confine_once()) {
      state.SkipWithError("the process cannot be confined to fewer CPUs");
      return;
    }
    Group& g = enter_group(codec, size);
    body(state, name, g);
  })->MinTime(g_options.min_time)->UseRealTime()->MeasureProcessCPUTime();
}

void register_gathers(const char* what, uint8_t codec, uint64_t size, uint32_t lanes) {
  auto add = [&](const char* how, auto body) {
    add_gather_row(what, codec, size, lanes, how, body);
  };
  add("engine", [=](benchmark::State& state, const std::string& name, Group& g) {
    Group::Engine& e = g.engine(lanes);
    if (!dense_gather(e, g, 0) || !dense_matches(g.batches[0], g.dst.data(), size)) {
      state.SkipWithError("the gathered records are not the stored ones");
      return;
    }
    measure(state, name, size, [&](uint64_t b) { return dense_gather(e, g, b); });
  });
  add("memcpy", [=](benchmark::State& state, const std::string& name, Group& g) {
    GatherBaselines limits(g.files, lanes);
    measure(state, name, size, [&](uint64_t b) {
      limits.memcpy_batch(pattern(), g.batches[b % kIdBatches], g.dst.data());
      return true;
    });
  });
  for (bool shared : {false, true}) {
    add(shared ? "pread_shared_fd" : "pread_fd_per_thread",
        [=](benchmark::State& state, const std::string& name, Group& g) {
          GatherBaselines limits(g.files, lanes);
          measure(state, name, size, [&](uint64_t b) {
            limits.pread_batch(g.batches[b % kIdBatches], g.dst.data(), shared);
            return true;
          });
          if (state.iterations() > 0) {
            g_results[name].work_cpu_per_batch = static_cast<double>(limits.pread_busy_ns()) *
                                                 1e-9 / static_cast<double>(state.iterations());
          }
        });
  }
  if (codec == 0) return;
  add("zstd_decode", [=](benchmark::State& state, const std::string& name, Group& g) {
    GatherBaselines limits(g.files, lanes);
    measure(state, name, size, [&](uint64_t b) {
      limits.zstd_batch(g.frames[b % kIdBatches], g.dst.data());
      return true;
    });
  });
}

// One ragged gather as the Python module makes it: plan, total, execute into
// headers at 0 and values from the next aligned offset, release.
bool ragged_gather(NativeStore* store, const std::vector<uint64_t>& ids, uint64_t header_len,
                   std::vector<uint64_t>& ends, std::vector<uint8_t>& dst) {
  int32_t code = 0;
  RaggedGatherPlan* plan =
      ragged_plan_create(store, ids.data(), ids.size(), header_len, ends.data(), &code);
  if (plan == nullptr) return false;
  const uint64_t headers = ids.size() * header_len;
  const uint64_t values_offset = (headers + kValuesAlign - 1) / kValuesAlign * kValuesAlign;
  const uint64_t values_end = values_offset + ragged_plan_data_total(plan);
  const bool ok = values_end <= dst.size() &&
                  ragged_plan_execute(plan, dst.data(), values_end, values_offset, ends.data()) == 0;
  ragged_plan_release(plan);
  return ok;
}

void register_ragged(const char* what, uint8_t codec, uint64_t size, uint32_t lanes) {
  for (uint64_t header_len : {uint64_t{0}, kRaggedHeader}) {
    const char* how = header_len == 0 ? "ragged_values" : "ragged_header";
    add_gather_row(what, codec, size, lanes, how,
                   [=](benchmark::State& state, const std::string& name, Group& g) {
      Group::Engine& e = g.engine(lanes);
      std::vector<uint64_t> ends(kBatchRecords);
      const uint64_t values_offset =
          (kBatchRecords * header_len + kValuesAlign - 1) / kValuesAlign * kValuesAlign;
      const auto& first = g.batches[0];
      if (!ragged_gather(e.store, first, header_len, ends, g.ragged_dst) ||
          !ragged_matches(first, g.ragged_dst.data(), size, header_len, values_offset)) {
        state.SkipWithError("the gathered records are not the stored ones");
        return;
      }
      measure(state, name, size, [&](uint64_t b) {
        return ragged_gather(e.store, g.batches[b % kIdBatches], header_len, ends, g.ragged_dst);
      });
    });
  }
}

// Times batch(b) with the store's pages evicted before every batch; the
// eviction and its check are not timed.
template <class Batch>
void measure_cold(benchmark::State& state, const std::string& name, Group& g, Batch&& batch) {
  uint64_t b = 0;
  uint64_t wall = 0;
  uint64_t cpu = 0;
  double before = 0;
  double resident = 0;
  for (auto _ : state) {
    state.PauseTiming();
    before = std::max(before, resident_fraction(g.files));
    evict_store(g.files);
    resident = std::max(resident, resident_fraction(g.files));
    state.ResumeTiming();
    const uint64_t wall_start = wall_ns();
    const uint64_t cpu_start = process_cpu_ns();
    if (!batch(b++)) {
      state.SkipWithError("batch failed");
      return;
    }
    cpu += process_cpu_ns() - cpu_start;
    wall += wall_ns() - wall_start;
  }
  const double batches = static_cast<double>(state.iterations());
  const uint64_t size = g.files.size;
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
  state.SetBytesProcessed(state.iterations() * kBatchRecords * size);
  state.counters["before"] = before;
  state.counters["resident"] = resident;
  Measured& m = g_results[name];
  m.seconds_per_batch = static_cast<double>(wall) * 1e-9 / batches;
  m.bytes_per_batch = static_cast<double>(kBatchRecords * size);
  m.cpu_per_batch = static_cast<double>(cpu) * 1e-9 / batches;
  m.resident_before_evict = before;
  m.resident_after_evict = resident;
}

void register_cold(uint8_t codec, uint64_t size, uint32_t lanes) {
  auto add = [&](const char* how, auto body) {
    const std::string name = key("cold", codec, size, lanes, how);
    benchmark::RegisterBenchmark(name, [=](benchmark::State& state) {
      Group& g = enter_group(codec, size, /*rewarm=*/false);
      body(state, name, g);
      // Later warm rows of this store must find it cached again.
      g.warmed = Clock::time_point{};
    })->Iterations(kColdBatches)->UseRealTime()->MeasureProcessCPUTime();
  };
  add("engine", [=](benchmark::State& state, const std::string& name, Group& g) {
    Group::Engine& e = g.engine(lanes);
    measure_cold(state, name, g, [&](uint64_t b) { return dense_gather(e, g, b); });
  });
  add("pread_fd_per_thread", [=](benchmark::State& state, const std::string& name, Group& g) {
    GatherBaselines limits(g.files, lanes);
    measure_cold(state, name, g, [&](uint64_t b) {
      limits.pread_batch(g.batches[b % kIdBatches], g.dst.data(), false);
      return true;
    });
  });
}

// Writes into fresh files run several times slower for a while after a
// process starts writing much, or after its writes grow much larger (the
// kernel adapts its throttling of a dirtying writer to what it has seen),
// and that cost would fall on whichever row comes first. So before each
// writing append row the program writes and removes a file of four of the
// row's batches, and before the first one 1 GiB.
void warm_writes(uint64_t size) {
  static bool first = true;
  uint64_t left = first ? uint64_t{1} << 30 : 4 * kBatchRecords * size;
  first = false;
  const std::string path = g_options.dir + "/append-warm-up";
  std::vector<uint8_t> chunk(std::min<uint64_t>(left, 64 << 20), 1);
  FILE* f = std::fopen(path.c_str(), "wb");
  for (; f != nullptr && left > 0; left -= std::min<uint64_t>(left, chunk.size())) {
    std::fwrite(chunk.data(), 1, std::min<uint64_t>(left, chunk.size()), f);
  }
  if (f != nullptr) std::fclose(f);
  std::filesystem::remove(path);
}

// Each append row also runs untimed as long as it is then timed, so that it
// is not the one to pay for what the previous row left behind.
void register_appends(uint8_t codec, uint64_t size, uint32_t lanes) {
  const std::string engine_name = key("append", codec, size, lanes, "engine");
  benchmark::RegisterBenchmark(engine_name, [=](benchmark::State& state) {
    warm_writes(size);
    Group& g = enter_group(codec, size);
    const std::string path = g_options.dir + "/append-scratch";
    std::filesystem::remove_all(path);
    NativeExecutor* executor = executor_create(lanes, nullptr);
    const char schema = 's';
    NativeStore* store = store_create(executor, reinterpret_cast<const uint8_t*>(path.data()),
                                      path.size(), codec, kShards, g.files.dict.data(),
                                      g.files.dict.size(),
                                      reinterpret_cast<const uint8_t*>(&schema), 1, nullptr);
    measure(state, engine_name, size, [&](uint64_t b) {
      const uint8_t* rows = pattern().record(b * kBatchRecords, size);
      return store != nullptr && store_dense_append(store, rows, size, kBatchRecords) >= 0;
    });
    store_close(store);
    executor_destroy(executor);
    std::filesystem::remove_all(path);
  })->MinTime(g_options.min_time)->MinWarmUpTime(g_options.min_time)->UseRealTime();

  const std::string limit_name = key("append", codec, size, lanes, "encode_only");
  benchmark::RegisterBenchmark(limit_name, [=](benchmark::State& state) {
    Group& g = enter_group(codec, size);
    EncodeBaseline limit(g.files, lanes);
    measure(state, limit_name, size, [&](uint64_t b) {
      limit.encode_batch(pattern().record(b * kBatchRecords, size));
      return true;
    });
  })->MinTime(g_options.min_time)->MinWarmUpTime(g_options.min_time)->UseRealTime();

  // The raw bytes, written as a store lays them out, into files as fresh as
  // the engine's; for raw the engine writes exactly these bytes.
  const std::string write_name = key("append", codec, size, lanes, "pwrite");
  benchmark::RegisterBenchmark(write_name, [=](benchmark::State& state) {
    warm_writes(size);
    enter_group(codec, size);
    const std::string path = g_options.dir + "/append-floor";
    std::filesystem::remove_all(path);
    WriteBaseline limit(path, size, lanes);
    measure(state, write_name, size, [&](uint64_t b) {
      limit.write_batch(pattern().record(b * kBatchRecords, size));
      return true;
    });
  })->MinTime(g_options.min_time)->MinWarmUpTime(g_options.min_time)->UseRealTime();
}

double gbps(const Measured& m) { return m.bytes_per_batch / m.seconds_per_batch / 1e9; }

const Measured* find(const std::string& k) {
  auto it = g_results.find(k);
  return it == g_results.end() ? nullptr : &it->second;
}

// Calls fn(size, codec, lanes) for every row of a summary table, in order.
template <class Fn>
void for_each_shape(Fn&& fn) {
  for (uint64_t size : kSizes) {
    for (uint8_t codec : kCodecs) {
      for (uint32_t lanes : kLanes) fn(size, codec, lanes);
    }
  }
}

// Reads plus decodes of the same batch, one after the other: the time a
// gather's floor takes (the pread loop alone for raw).
double floor_seconds(const Measured& pread, const Measured* decode) {
  return pread.seconds_per_batch + (decode != nullptr ? decode->seconds_per_batch : 0);
}

// The dense gather rows under `what` (gather, or confined for the pass on
// fewer CPUs), headed by `title`.
void print_gather_summary(const char* what, const std::string& title) {
  std::printf(
      "\n%s: %llu random ids per batch, GB/s of raw record bytes\n"
      "%-9s %7s %5s | %8s %9s | %7s %7s %7s %7s | %9s %9s %9s %9s\n",
      title.c_str(), static_cast<unsigned long long>(kBatchRecords), "codec", "size", "lanes",
      "engine", "Mrec/s", "memcpy", "pread", "pread1", "zstd", "/memcpy", "/pread", "/pread1",
      "/floor");
  for_each_shape([&](uint64_t size, uint8_t codec, uint32_t lanes) {
    const Measured* e = find(key(what, codec, size, lanes, "engine"));
    const Measured* m = find(key(what, codec, size, lanes, "memcpy"));
    const Measured* p = find(key(what, codec, size, lanes, "pread_fd_per_thread"));
    const Measured* p1 = find(key(what, codec, size, lanes, "pread_shared_fd"));
    const Measured* z = find(key(what, codec, size, lanes, "zstd_decode"));
    if (e == nullptr || m == nullptr || p == nullptr || p1 == nullptr) return;
    const double floor_s = floor_seconds(*p, z);
    const double zstd_gbps = z ? gbps(*z) : 0;
    std::printf(
        "%-9s %7llu %5u | %8.3f %9.2f | %7.2f %7.3f %7.3f %7.2f | %9.3f %9.3f %9.3f %9.3f\n",
        codec_name(codec), static_cast<unsigned long long>(size), lanes, gbps(*e),
        kBatchRecords / e->seconds_per_batch / 1e6, gbps(*m), gbps(*p), gbps(*p1), zstd_gbps,
        gbps(*e) / gbps(*m), gbps(*e) / gbps(*p), gbps(*e) / gbps(*p1),
        floor_s / e->seconds_per_batch);
  });
}

void print_fan_out_summary() {
  std::printf("\nFan-out cost: latency of one %llu-record gather of 64-byte records (us)\n",
              static_cast<unsigned long long>(kBatchRecords));
  std::printf("%-9s | %9s %9s | %12s %12s | %9s %9s\n", "codec", "lanes 1", "lanes 8",
              "pread 1", "pread 8", "extra 1", "extra 8");
  for (uint8_t codec : kCodecs) {
    const Measured* e1 = find(key("gather", codec, 64, 1, "engine"));
    const Measured* e8 = find(key("gather", codec, 64, 8, "engine"));
    const Measured* p1 = find(key("gather", codec, 64, 1, "pread_fd_per_thread"));
    const Measured* p8 = find(key("gather", codec, 64, 8, "pread_fd_per_thread"));
    if (!e1 || !e8 || !p1 || !p8) continue;
    std::printf("%-9s | %9.1f %9.1f | %12.1f %12.1f | %9.1f %9.1f\n", codec_name(codec),
                e1->seconds_per_batch * 1e6, e8->seconds_per_batch * 1e6,
                p1->seconds_per_batch * 1e6, p8->seconds_per_batch * 1e6,
                (e1->seconds_per_batch - p1->seconds_per_batch) * 1e6,
                (e8->seconds_per_batch - p8->seconds_per_batch) * 1e6);
  }
}

void print_ragged_summary() {
  std::printf(
      "\nRagged gather: plan, total, execute and release of %llu random ids, GB/s of raw record "
      "bytes\n(values: header_len 0; header: header_len %llu, values from a %llu-byte-aligned "
      "offset)\n"
      "%-9s %7s %5s | %8s | %8s %9s %9s | %8s %9s %9s\n",
      static_cast<unsigned long long>(kBatchRecords),
      static_cast<unsigned long long>(kRaggedHeader),
      static_cast<unsigned long long>(kValuesAlign), "codec", "size", "lanes", "dense",
      "values", "/pread", "/floor", "header", "/pread", "/floor");
  for_each_shape([&](uint64_t size, uint8_t codec, uint32_t lanes) {
    const Measured* d = find(key("gather", codec, size, lanes, "engine"));
    const Measured* v = find(key("gather", codec, size, lanes, "ragged_values"));
    const Measured* h = find(key("gather", codec, size, lanes, "ragged_header"));
    const Measured* p = find(key("gather", codec, size, lanes, "pread_fd_per_thread"));
    const Measured* z = find(key("gather", codec, size, lanes, "zstd_decode"));
    if (v == nullptr || h == nullptr || p == nullptr || (codec != 0 && z == nullptr)) return;
    const double floor_s = floor_seconds(*p, z);
    std::printf("%-9s %7llu %5u | %8.3f | %8.3f %9.3f %9.3f | %8.3f %9.3f %9.3f\n",
                codec_name(codec), static_cast<unsigned long long>(size), lanes,
                d ? gbps(*d) : 0.0, gbps(*v), gbps(*v) / gbps(*p),
                floor_s / v->seconds_per_batch, gbps(*h), gbps(*h) / gbps(*p),
                floor_s / h->seconds_per_batch);
  });
}

// CPU time per dense gather (all threads of the process) beside its wall
// time, and the same for the pread loop.
void print_cpu_summary(const char* what, const std::string& title) {
  std::printf(
      "\n%s: us per %llu-record batch; cpu = all threads of the process, work = the pread "
      "loop's threads inside their reads\n"
      "%-9s %7s %5s | %8s %8s %8s %8s | %8s %8s %8s %8s | %9s %9s\n",
      title.c_str(), static_cast<unsigned long long>(kBatchRecords), "codec", "size", "lanes",
      "wall us", "p99 us", "cpu us", "cpu/wall", "pread us", "p99", "cpu", "work", "cpu/pread",
      "cpu/work");
  for_each_shape([&](uint64_t size, uint8_t codec, uint32_t lanes) {
    const Measured* e = find(key(what, codec, size, lanes, "engine"));
    const Measured* p = find(key(what, codec, size, lanes, "pread_fd_per_thread"));
    if (e == nullptr || p == nullptr) return;
    std::printf(
        "%-9s %7llu %5u | %8.1f %8.1f %8.1f %8.2f | %8.1f %8.1f %8.1f %8.1f | %9.3f %9.3f\n",
        codec_name(codec), static_cast<unsigned long long>(size), lanes,
        e->seconds_per_batch * 1e6, e->p99_seconds * 1e6, e->cpu_per_batch * 1e6,
        e->cpu_per_batch / e->seconds_per_batch, p->seconds_per_batch * 1e6,
        p->p99_seconds * 1e6, p->cpu_per_batch * 1e6, p->work_cpu_per_batch * 1e6,
        e->cpu_per_batch / p->cpu_per_batch,
        p->work_cpu_per_batch > 0 ? e->cpu_per_batch / p->work_cpu_per_batch : 0.0);
  });
}

void print_cold_summary() {
  std::printf(
      "\nCold gather: %llu random ids, every file of the store dropped from the page cache "
      "before each batch (not timed)\n"
      "%-9s %7s %5s | %9s %9s | %9s %9s | %8s | %8s %8s\n",
      static_cast<unsigned long long>(kBatchRecords), "codec", "size", "lanes", "engine us",
      "pread us", "/pread", "/floor", "cpu us", "before", "after");
  for_each_shape([&](uint64_t size, uint8_t codec, uint32_t lanes) {
    const Measured* e = find(key("cold", codec, size, lanes, "engine"));
    const Measured* p = find(key("cold", codec, size, lanes, "pread_fd_per_thread"));
    if (e == nullptr || p == nullptr) return;
    // The decode of warm rows: the frames are in memory either way.
    const Measured* z = find(key("gather", codec, size, lanes, "zstd_decode"));
    const double floor_ratio =
        codec == 0 || z != nullptr ? floor_seconds(*p, z) / e->seconds_per_batch : 0.0;
    std::printf("%-9s %7llu %5u | %9.1f %9.1f | %9.3f %9.3f | %8.1f | %7.1f%% %7.1f%%\n",
                codec_name(codec), static_cast<unsigned long long>(size), lanes,
                e->seconds_per_batch * 1e6, p->seconds_per_batch * 1e6,
                p->seconds_per_batch / e->seconds_per_batch, floor_ratio,
                e->cpu_per_batch * 1e6,
                100 * std::max(e->resident_before_evict, p->resident_before_evict),
                100 * std::max(e->resident_after_evict, p->resident_after_evict));
  });
}

void print_append_summary() {
  std::printf(
      "\nAppend: batches of %llu records, GB/s of raw record bytes\n"
      "%-9s %7s %5s | %8s %9s | %11s %8s | %9s %9s %9s\n",
      static_cast<unsigned long long>(kBatchRecords), "codec", "size", "lanes", "engine",
      "Mrec/s", "encode_only", "write", "/encode", "/write", "/lanes 1");
  for (uint64_t size : kSizes) {
    for (uint8_t codec : kCodecs) {
      const Measured* base = find(key("append", codec, size, 1, "engine"));
      for (uint32_t lanes : kLanes) {
        const Measured* e = find(key("append", codec, size, lanes, "engine"));
        const Measured* enc = find(key("append", codec, size, lanes, "encode_only"));
        const Measured* wr = find(key("append", codec, size, lanes, "pwrite"));
        if (e == nullptr || enc == nullptr || wr == nullptr || base == nullptr) continue;
        std::printf("%-9s %7llu %5u | %8.3f %9.2f | %11.3f %8.3f | %9.3f %9.3f %9.3f\n",
                    codec_name(codec), static_cast<unsigned long long>(size), lanes, gbps(*e),
                    kBatchRecords / e->seconds_per_batch / 1e6, gbps(*enc), gbps(*wr),
                    gbps(*e) / gbps(*enc), gbps(*e) / gbps(*wr), gbps(*e) / gbps(*base));
      }
    }
  }
}

// Takes this program's own flags out of argv.
void parse_options(int& argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--store-mib=", 12) == 0) {
      g_options.store_mib = std::strtoull(a + 12, nullptr, 10);
    } else if (std::strncmp(a, "--dir=", 6) == 0) {
      g_options.dir = a + 6;
    } else if (std::strncmp(a, "--min-time=", 11) == 0) {
      g_options.min_time = std::strtod(a + 11, nullptr);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (g_options.store_mib == 0) g_options.store_mib = 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  using namespace vantrel::bench;
  parse_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (uint64_t size : kSizes) {
    for (uint8_t codec : kCodecs) {
      for (uint32_t lanes : kLanes) register_gathers("gather", codec, size, lanes);
      for (uint32_t lanes : kLanes) register_ragged("gather", codec, size, lanes);
      if (size == 4096 && codec != 2) {
        for (uint32_t lanes : {1u, 8u}) register_cold(codec, size, lanes);
      }
      for (uint32_t lanes : kLanes) register_appends(codec, size, lanes);
    }
  }
  // The confined pass runs last: its first row confines the process.
  for (uint64_t size : kSizes) {
    for (uint8_t codec : kCodecs) {
      for (uint32_t lanes : kLanes) register_gathers("confined", codec, size, lanes);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  g_group.reset();
  const std::string& cpus = g_confined_cpus;
  print_gather_summary("gather", "Gather");
  print_ragged_summary();
  print_cpu_summary("gather", "CPU per gather");
  print_fan_out_summary();
  print_cold_summary();
  print_append_summary();
  if (!cpus.empty()) {
    print_gather_summary("confined", "Confined gather (CPUs " + cpus + ")");
    print_cpu_summary("confined", "Confined CPU per gather (CPUs " + cpus + ")");
  }
  benchmark::Shutdown();
  return 0;
}
