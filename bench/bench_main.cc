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
#include "engine/store.h"

namespace vantrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSizes[] = {64, 4096, 256 << 10};
constexpr uint8_t kCodecs[] = {0, 1, 2};
constexpr uint32_t kLanes[] = {1, 2, 4, 8};
constexpr int kIdBatches = 8;
// Files idle for about a minute lose their page-cache pages here.
constexpr double kRewarmSeconds = 20;

struct Options {
  uint64_t store_mib = 1024;
  std::string dir = "build/bench-data";
  double min_time = 0.15;
};
Options g_options;

// Seconds per batch and bytes per batch of every finished measurement.
struct Measured {
  double seconds_per_batch = 0;
  double bytes_per_batch = 0;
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

Group& enter_group(uint8_t codec, uint64_t size) {
  if (g_group && g_group->files.codec == codec && g_group->files.size == size) {
    g_group->warm_if_idle();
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
  warm_store(g->files);
  g->warmed = Clock::now();
  g_group = std::move(g);
  return *g_group;
}

// Times `batch(b)` for every iteration and keeps the last run's figures.
template <class Batch>
void measure(benchmark::State& state, const std::string& name, uint64_t size, Batch&& batch) {
  uint64_t b = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!batch(b++)) {
      state.SkipWithError("batch failed");
      return;
    }
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  const double bytes = static_cast<double>(kBatchRecords * size);
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
  state.SetBytesProcessed(state.iterations() * kBatchRecords * size);
  g_results[name] = {took.count() / static_cast<double>(state.iterations()), bytes};
}

void register_gathers(uint8_t codec, uint64_t size, uint32_t lanes) {
  auto add = [&](const char* how, auto body) {
    const std::string name = key("gather", codec, size, lanes, how);
    benchmark::RegisterBenchmark(name, [=](benchmark::State& state) {
      Group& g = enter_group(codec, size);
      body(state, name, g);
    })->MinTime(g_options.min_time)->UseRealTime();
  };
  add("engine", [=](benchmark::State& state, const std::string& name, Group& g) {
    Group::Engine& e = g.engine(lanes);
    measure(state, name, size, [&](uint64_t b) {
      const auto& ids = g.batches[b % kIdBatches];
      return store_dense_gather(e.store, ids.data(), ids.size(), g.dst.data(), size) == 0;
    });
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

void print_gather_summary() {
  std::printf(
      "\nGather: %llu random ids per batch, GB/s of raw record bytes\n"
      "%-9s %7s %5s | %8s %9s | %7s %7s %7s %7s | %9s %9s %9s %9s\n",
      static_cast<unsigned long long>(kBatchRecords), "codec", "size", "lanes", "engine",
      "Mrec/s", "memcpy", "pread", "pread1", "zstd", "/memcpy", "/pread", "/pread1", "/floor");
  for (uint64_t size : kSizes) {
    for (uint8_t codec : kCodecs) {
      for (uint32_t lanes : kLanes) {
        const Measured* e = find(key("gather", codec, size, lanes, "engine"));
        const Measured* m = find(key("gather", codec, size, lanes, "memcpy"));
        const Measured* p = find(key("gather", codec, size, lanes, "pread_fd_per_thread"));
        const Measured* p1 = find(key("gather", codec, size, lanes, "pread_shared_fd"));
        const Measured* z = find(key("gather", codec, size, lanes, "zstd_decode"));
        if (e == nullptr || m == nullptr || p == nullptr || p1 == nullptr) continue;
        // Reads and decodes one after the other: the time of both.
        const double floor_s = p->seconds_per_batch + (z ? z->seconds_per_batch : 0);
        const double zstd_gbps = z ? gbps(*z) : 0;
        std::printf(
            "%-9s %7llu %5u | %8.3f %9.2f | %7.2f %7.3f %7.3f %7.2f | %9.3f %9.3f %9.3f %9.3f\n",
            codec_name(codec), static_cast<unsigned long long>(size), lanes, gbps(*e),
            kBatchRecords / e->seconds_per_batch / 1e6, gbps(*m), gbps(*p), gbps(*p1), zstd_gbps,
            gbps(*e) / gbps(*m), gbps(*e) / gbps(*p), gbps(*e) / gbps(*p1),
            floor_s / e->seconds_per_batch);
      }
    }
  }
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
      for (uint32_t lanes : kLanes) register_gathers(codec, size, lanes);
      for (uint32_t lanes : kLanes) register_appends(codec, size, lanes);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  g_group.reset();
  print_gather_summary();
  print_fan_out_summary();
  print_append_summary();
  benchmark::Shutdown();
  return 0;
}
