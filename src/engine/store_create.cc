// store_create: a new store directory and the only writable kind of handle.
#include <fcntl.h>

#include <cstring>
#include <span>
#include <string_view>

#include "engine/store.h"
#include "engine/store_files.h"

namespace vantrel::engine {
namespace {

// The dictionary is made at the level the encode contexts keep, zstd's
// default: one level serves both zstd codecs.
static_assert(kZstdLevel == ZSTD_CLEVEL_DEFAULT);

constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_TRUNC;
constexpr mode_t kFileMode = 0666;

struct CreateArgs {
  std::string_view path;
  uint8_t codec;
  uint8_t data_shards;
  std::span<const uint8_t> dict;
  std::span<const uint8_t> schema;
};

// The directory, made with its missing parents when it does not exist.
Result<Fd> open_or_make_directory(std::string_view path) {
  if (!check_path(path)) return fail(EngineError::kIoFailed);
  auto dir = open_directory(path);
  if (!dir && dir.error() == ENOENT) {
    if (!make_directories(path)) return fail(EngineError::kIoFailed);
    dir = open_directory(path);
  }
  if (!dir) return fail(EngineError::kIoFailed);
  return std::move(*dir);
}

// Only an empty directory or one that already names "meta.qd" may become a store.
Status check_directory_is_free(const Fd& dir) {
  bool has_meta = false, has_other = false;
  auto listed = for_each_entry(dir, [&](std::string_view name) {
    (name == kMetaFileName ? has_meta : has_other) = true;
    return true;
  });
  if (!listed) return fail(EngineError::kIoFailed);
  if (!has_meta && has_other) return fail(EngineError::kStoreExists);
  return {};
}

// Creates "meta.qd" and takes its exclusive lock.
Result<Fd> create_locked_meta(const Fd& dir) {
  auto meta = open_at(dir, kMetaFileName, kCreateFlags, kFileMode);
  if (meta) {
    auto locked = try_lock(*meta, true);
    if (!locked) return fail(EngineError::kIoFailed);
    if (!*locked) return fail(EngineError::kStoreBusy);
    return std::move(*meta);
  }
  if (meta.error() != EEXIST) return fail(EngineError::kIoFailed);
  // An existing store: busy while another handle holds it, otherwise taken.
  if (auto existing = open_at(dir, kMetaFileName, O_RDWR)) {
    auto locked = try_lock(*existing, true);
    if (locked && !*locked) return fail(EngineError::kStoreBusy);
  }
  return fail(EngineError::kStoreExists);
}

Status create_shard_files(NativeStore& store) {
  for (unsigned s = 0; s < store.data_shards; ++s) {
    std::array<char, 16> name;
    shard_file_name(name, s);
    auto f = open_at(store.directory, name.data(), kCreateFlags, kFileMode);
    if (!f) return fail(EngineError::kIoFailed);
    store.shard_files[s] = std::move(*f);
  }
  return {};
}

Status write_first_page(NativeStore& store, std::span<const uint8_t> schema) {
  MetaPage meta;
  meta.schema_len = static_cast<uint16_t>(schema.size());
  meta.data_shards = store.data_shards;
  meta.codec = store.codec;
  std::span<uint8_t, kMetaPageSize> page(store.meta_page);
  encode_meta_fields(meta, page);
  std::memcpy(page.data() + kSchemaOffset, schema.data(), schema.size());
  if (!write_at(store.meta_file, page, 0)) return fail(EngineError::kIoFailed);
  return {};
}

// "dict.qd" with the dictionary bytes, and the dictionaries made from them.
// The handle keeps a decompression dictionary too, so that what it appends
// can be gathered back through it.
Status write_dictionary(NativeStore& store, std::span<const uint8_t> dict) {
  auto file = open_at(store.directory, kDictFileName, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!file) return fail(EngineError::kIoFailed);
  if (!write_at(*file, dict, 0)) return fail(EngineError::kIoFailed);
  file->reset();
  store.cdict = ZSTD_createCDict(dict.data(), dict.size(), kZstdLevel);
  if (store.cdict == nullptr) return fail(EngineError::kOutOfMemory);
  store.ddict = ZSTD_createDDict(dict.data(), dict.size());
  if (store.ddict == nullptr) return fail(EngineError::kOutOfMemory);
  return {};
}

Result<NativeStore*> create_store(NativeExecutor* executor, const CreateArgs& args) {
  if (executor == nullptr) return fail(EngineError::kIoFailed);
  StoreGuard store(*executor);
  if (!store) return fail(EngineError::kOutOfMemory);
  if (args.codec > kCodecZstdDict || args.data_shards == 0 || args.schema.empty() ||
      args.schema.size() > kMaxSchemaLen) {
    return fail(EngineError::kInvalidFormat);
  }
  store->writable = true;
  store->data_shards = args.data_shards;
  store->codec = args.codec;
  store->schema_len = static_cast<uint16_t>(args.schema.size());

  auto dir = open_or_make_directory(args.path);
  if (!dir) return fail(dir.error());
  store->directory = std::move(*dir);
  if (auto free = check_directory_is_free(store->directory); !free) return fail(free.error());
  auto meta = create_locked_meta(store->directory);
  if (!meta) return fail(meta.error());
  store->meta_file = std::move(*meta);
  store->read_path = read_path_of(store->meta_file.get());
  if (auto made = create_shard_files(*store); !made) return fail(made.error());
  if (auto written = write_first_page(*store, args.schema); !written) return fail(written.error());
  if (args.codec == kCodecZstdDict) {
    if (auto d = write_dictionary(*store, args.dict); !d) return fail(d.error());
  }
  return store.take();
}

}  // namespace
}  // namespace vantrel::engine

extern "C" NativeStore* store_create(NativeExecutor* executor, const uint8_t* path,
                                     size_t path_len, uint8_t codec, uint8_t data_shards,
                                     const uint8_t* dict, size_t dict_len, const uint8_t* schema,
                                     size_t schema_len, int32_t* code_out) {
  using namespace vantrel::engine;
  CreateArgs args{
      bytes_view(path, path_len),
      codec,
      data_shards,
      std::span<const uint8_t>(dict, dict == nullptr ? 0 : dict_len),
      std::span<const uint8_t>(schema, schema == nullptr ? 0 : schema_len),
  };
  return handle_or_code(create_store(executor, args), code_out);
}
