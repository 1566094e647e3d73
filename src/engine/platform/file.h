// The file layer: owned descriptors, directory-relative opens, positional
// reads and writes that retry interrupted calls. Failures carry errno.
#ifndef VANTREL_ENGINE_PLATFORM_FILE_H_
#define VANTREL_ENGINE_PLATFORM_FILE_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <expected>
#include <type_traits>
#include <span>
#include <string_view>
#include <utility>

#include "engine/limits.h"

namespace vantrel::engine {

template <class T>
using SysResult = std::expected<T, int>;  // the error is an errno value

// Owns one file descriptor; closing ignores failures.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Store paths are byte strings, not terminated, of 1 to kPathMax - 1 bytes
// without a zero byte: ENOENT for an empty path, EINVAL for a zero byte,
// ENAMETOOLONG when too long.
SysResult<void> check_path(std::string_view path);

// Opens a directory by path (read-only, O_DIRECTORY, close-on-exec); the path
// is checked as check_path does.
SysResult<Fd> open_directory(std::string_view path);
// Creates the directory and every missing parent (mode 0o777 before umask);
// the path is checked as check_path does.
SysResult<void> make_directories(std::string_view path);
// openat relative to a directory; O_CLOEXEC is always added.
SysResult<Fd> open_at(const Fd& dir, const char* name, int flags, mode_t mode = 0);
// Calls visit with every entry name other than "." and ".."; visit returns
// false to stop early. Reads from the start of the directory every time,
// through the descriptor's own position. Precondition: no other walk of the
// same open directory is running.
using EntryVisitor = bool (*)(void* ctx, std::string_view name);
SysResult<void> for_each_entry(const Fd& dir, EntryVisitor visit, void* ctx);
template <class Visit>
SysResult<void> for_each_entry(const Fd& dir, Visit&& visit) {
  using V = std::remove_reference_t<Visit>;
  return for_each_entry(
      dir, [](void* ctx, std::string_view name) { return (*static_cast<V*>(ctx))(name); },
      const_cast<void*>(static_cast<const void*>(&visit)));
}

// Whole-file advisory lock without waiting: true when taken, false when it would block.
SysResult<bool> try_lock(const Fd& fd, bool exclusive);

// Opens the file `fd` refers to once more, read-only, as an open file of its
// own (through /proc/self/fd, so it is the same file whatever its name is now).
SysResult<Fd> reopen_read_only(const Fd& fd);

// Reads until the span is full or the file ends: the count read (short at end of file).
SysResult<size_t> read_at(int fd, std::span<uint8_t> buf, uint64_t offset);
inline SysResult<size_t> read_at(const Fd& fd, std::span<uint8_t> buf, uint64_t offset) {
  return read_at(fd.get(), buf, offset);
}
// Writes all bytes, continuing after short writes.
SysResult<void> write_at(const Fd& fd, std::span<const uint8_t> buf, uint64_t offset);
// Writes the buffers back to back from `offset` on, as few calls as the
// system allows, continuing after short writes; the iovecs are used up.
SysResult<void> write_vectored_at(const Fd& fd, std::span<iovec> buffers, uint64_t offset);
SysResult<void> truncate_to(const Fd& fd, uint64_t size);
SysResult<uint64_t> file_size(const Fd& fd);
struct FileStatus {
  uint64_t size;
  bool regular;  // a regular file (not a directory, FIFO, device or socket)
};
SysResult<FileStatus> file_status(const Fd& fd);

// Test hook in the manner of a fault-injecting environment: when set, it is
// called before every operation above; a nonzero errno it returns makes that
// operation fail with it, without touching the file system.
enum class FileOp : uint8_t {
  kOpenDirectory,
  kMakeDirectory,
  kOpenAt,
  kListDirectory,
  kLock,
  kRead,
  kWrite,
  kTruncate,
  kStat,
};
using FileFaultHook = int (*)(FileOp op);
void set_file_fault_hook(FileFaultHook hook);
// What the hook says of one operation `op` that a caller carries out
// another way (reads through io_uring): the errno to fail with, or 0.
int injected_file_fault(FileOp op);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_FILE_H_
