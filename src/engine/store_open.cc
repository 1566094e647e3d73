// store_open: an existing store, read-only under a shared lock. Every check
// of the directory and its files happens here, so that a damaged store is
// refused with a code and never read past its files.
#include <fcntl.h>

#include <cstring>
#include <span>
#include <string_view>

#include "engine/store.h"
#include "engine/store_files.h"

namespace vantrel::engine {
namespace {

// Store files are opened without blocking, so that a FIFO or device named
// like one is refused instead of waited on; regular files ignore the flag.
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

struct OpenArgs {
  std::string_view path;
  std::span<uint8_t> schema_buf;
};

Result<Fd> open_store_directory(std::string_view path) {
  if (path.empty()) return fail(EngineError::kStoreNotFound);
  if (!check_path(path)) return fail(EngineError::kIoFailed);
  auto dir = open_directory(path);
  if (!dir) return fail(file_error(dir.error(), EngineError::kStoreNotFound));
  return std::move(*dir);
}

// The length of a store file that must be a regular one.
Result<uint64_t> regular_file_size(const Fd& f) {
  auto status = file_status(f);
  if (!status) return fail(EngineError::kIoFailed);
  if (!status->regular) return fail(EngineError::kInvalidFormat);
  return status->size;
}

Result<Fd> open_locked_meta(const Fd& dir) {
  auto meta = open_at(dir, kMetaFileName, kReadFlags);
  if (!meta) return fail(file_error(meta.error(), EngineError::kStoreNotFound));
  if (auto regular = regular_file_size(*meta); !regular) return fail(regular.error());
  auto locked = try_lock(*meta, false);
  if (!locked) return fail(EngineError::kIoFailed);
  if (!*locked) return fail(EngineError::kStoreBusy);
  return std::move(*meta);
}

Result<MetaPage> read_first_page(NativeStore& store) {
  std::span<uint8_t, kMetaPageSize> page(store.meta_page);
  auto got = read_at(store.meta_file, page, 0);
  if (!got) return fail(EngineError::kIoFailed);
  if (*got != kMetaPageSize) return fail(EngineError::kInvalidFormat);
  MetaPage meta = decode_meta_fields(page);
  if (meta.codec > kCodecZstdDict || meta.data_shards == 0 || meta.schema_len == 0 ||
      meta.schema_len > kMaxSchemaLen || meta.reserved != 0) {
    return fail(EngineError::kInvalidFormat);
  }
  return meta;
}

// The shard number a "data_" name stands for, or -1 when it is no shard name
// of a store of data_shards shards.
int shard_of_name(std::string_view name, unsigned data_shards) {
  if (!name.starts_with("data_")) return -1;
  std::string_view digits = name.substr(5);
  if (digits.size() < 4 || !digits.ends_with(".qd")) return -1;
  digits.remove_suffix(3);
  if (digits.size() > 3) return -1;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value >= data_shards) return -1;
  // Compared with the one spelling of that shard: no leading zeros.
  std::array<char, 16> buf;
  return shard_file_name(buf, value) == name ? static_cast<int>(value) : -1;
}

// Every entry that begins with "data_" must be one of the store's shard files.
Status check_shard_names(const Fd& dir, unsigned data_shards) {
  bool stray = false;
  auto listed = for_each_entry(dir, [&](std::string_view name) {
    if (name.starts_with("data_") && shard_of_name(name, data_shards) < 0) {
      stray = true;
      return false;
    }
    return true;
  });
  if (!listed) return fail(EngineError::kIoFailed);
  if (stray) return fail(EngineError::kInvalidFormat);
  return {};
}

Status open_shards(NativeStore& store, const MetaPage& meta) {
  for (unsigned s = meta.data_shards; s < kMaxDataShards; ++s) {
    if (meta.shard_sizes[s] != 0) return fail(EngineError::kInvalidFormat);
  }
  for (unsigned s = 0; s < meta.data_shards; ++s) {
    std::array<char, 16> name;
    shard_file_name(name, s);
    auto f = open_at(store.directory, name.data(), kReadFlags);
    if (!f) return fail(file_error(f.error(), EngineError::kInvalidFormat));
    auto size = regular_file_size(*f);
    if (!size) return fail(size.error());
    if (meta.shard_sizes[s] > kMaxFileOffset || meta.shard_sizes[s] > *size) {
      return fail(EngineError::kInvalidFormat);
    }
    store.shard_files[s] = std::move(*f);
    store.shard_sizes[s].store(meta.shard_sizes[s], std::memory_order_relaxed);
  }
  return {};
}

// The index must hold an entry for every committed record.
Status check_index_length(const NativeStore& store, uint64_t record_count) {
  const auto index_end = index_offset(record_count);
  if (record_count >= kRecordCountLimit || !index_end) return fail(EngineError::kInvalidFormat);
  auto size = file_size(store.meta_file);
  if (!size) return fail(EngineError::kIoFailed);
  if (*size < *index_end) return fail(EngineError::kInvalidFormat);
  return {};
}

// "dict.qd" belongs to codec 2 stores and to no others.
Status load_dictionary(NativeStore& store) {
  auto file = open_at(store.directory, kDictFileName, kReadFlags);
  if (!file) {
    if (file.error() != ENOENT) return fail(EngineError::kIoFailed);
    if (store.codec == kCodecZstdDict) return fail(EngineError::kInvalidFormat);
    return {};
  }
  auto size = regular_file_size(*file);
  if (!size) return fail(size.error());
  const Allocator& allocator = store.executor->allocator;
  uint8_t* bytes = nullptr;
  if (*size > 0) {
    if (*size > SIZE_MAX) return fail(EngineError::kOutOfMemory);
    bytes = static_cast<uint8_t*>(allocator.allocate(*size, 1));
    if (bytes == nullptr) return fail(EngineError::kOutOfMemory);
  }
  struct BufferGuard {
    const Allocator& allocator;
    uint8_t* bytes;
    uint64_t size;
    ~BufferGuard() { allocator.free(bytes, size, 1); }
  } guard{allocator, bytes, *size};
  auto got = read_at(*file, std::span<uint8_t>(bytes, *size), 0);
  if (!got) return fail(EngineError::kIoFailed);
  if (*got != *size) return fail(EngineError::kInvalidFormat);
  file->reset();
  if (store.codec != kCodecZstdDict) return fail(EngineError::kInvalidFormat);
  store.ddict = ZSTD_createDDict(bytes, *size);
  if (store.ddict == nullptr) return fail(EngineError::kOutOfMemory);
  return {};
}

Result<NativeStore*> open_store(NativeExecutor* executor, const OpenArgs& args,
                                uint64_t* schema_len_out) {
  if (executor == nullptr) return fail(EngineError::kIoFailed);
  StoreGuard store(*executor);
  if (!store) return fail(EngineError::kOutOfMemory);
  auto dir = open_store_directory(args.path);
  if (!dir) return fail(dir.error());
  store->directory = std::move(*dir);
  auto meta_file = open_locked_meta(store->directory);
  if (!meta_file) return fail(meta_file.error());
  store->meta_file = std::move(*meta_file);
  store->read_path = read_path_of(store->meta_file.get());
  auto meta = read_first_page(*store);
  if (!meta) return fail(meta.error());
  if (auto names = check_shard_names(store->directory, meta->data_shards); !names) {
    return fail(names.error());
  }
  store->data_shards = meta->data_shards;
  if (auto shards = open_shards(*store, *meta); !shards) return fail(shards.error());
  if (auto index = check_index_length(*store, meta->record_count); !index) {
    return fail(index.error());
  }
  store->schema_len = meta->schema_len;
  store->codec = meta->codec;
  if (meta->schema_len > args.schema_buf.size()) return fail(EngineError::kBufferTooSmall);
  store->record_count.store(meta->record_count, std::memory_order_relaxed);
  if (auto dict = load_dictionary(*store); !dict) return fail(dict.error());

  // The caller's buffers are written only once the open has succeeded.
  std::memcpy(args.schema_buf.data(), store->meta_page + kSchemaOffset, meta->schema_len);
  if (schema_len_out != nullptr) *schema_len_out = meta->schema_len;
  return store.take();
}

}  // namespace
}  // namespace vantrel::engine

extern "C" NativeStore* store_open(NativeExecutor* executor, const uint8_t* path, size_t path_len,
                                   uint8_t* schema_buf, size_t schema_cap,
                                   uint64_t* schema_len_out, int32_t* code_out) {
  using namespace vantrel::engine;
  OpenArgs args{
      bytes_view(path, path_len),
      std::span<uint8_t>(schema_buf, schema_buf == nullptr ? 0 : schema_cap),
  };
  return handle_or_code(open_store(executor, args, schema_len_out), code_out);
}
