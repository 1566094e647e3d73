// POSIX file layer: every call that an interrupting signal can cut short is
// retried on EINTR; positional I/O never moves a file position.
#include "engine/platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel::engine {
namespace {

// Constant initialisation makes this null before any dynamic initialiser runs, so file calls made
// that early find no hook.
constinit std::atomic<FileFaultHook> g_fault_hook{nullptr};

// The errno a test wants this operation to fail with, or 0.
int injected(FileOp op) {
  // Pairs with the release store in set_file_fault_hook: a thread that sees the hook also sees
  // what the installing thread wrote before setting it.
  FileFaultHook hook = g_fault_hook.load(std::memory_order_acquire);
  return hook == nullptr ? 0 : hook(op);
}

// A terminated copy of a checked path.
struct PathBuffer {
  char bytes[kPathMax];
  // Precondition: path.size() < kPathMax, which check_path establishes. A path of 4095 bytes puts
  // its terminator in the last byte, bytes[4095].
  explicit PathBuffer(std::string_view path) {
    std::memcpy(bytes, path.data(), path.size());
    bytes[path.size()] = '\0';
  }
};

SysResult<Fd> open_relative(int dir, const char* name, int flags, mode_t mode) {
  // Asked once per open, ahead of the loop, so a retry after EINTR does not consult the hook
  // again.
  if (int e = injected(FileOp::kOpenAt)) return std::unexpected(e);
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

}  // namespace

void set_file_fault_hook(FileFaultHook hook) {
  g_fault_hook.store(hook, std::memory_order_release);
}

int injected_file_fault(FileOp op) { return injected(op); }

void Fd::reset() {
  // close() is not retried: the descriptor is gone whatever it reports.
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second reset() or the destructor does nothing; a stale number could by then
  // name another open file.
  fd_ = -1;
}

SysResult<void> check_path(std::string_view path) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.size() >= kPathMax) return std::unexpected(ENAMETOOLONG);
  // A zero byte would end the C string early, and the system call would act on a shorter path than
  // the caller gave.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  return {};
}

SysResult<Fd> open_directory(std::string_view path) {
  if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());
  if (int e = injected(FileOp::kOpenDirectory)) return std::unexpected(e);
  PathBuffer c(path);
  int fd;
  do {
    fd = ::open(c.bytes, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

SysResult<void> make_directories(std::string_view path) {
  if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());
  if (int e = injected(FileOp::kMakeDirectory)) return std::unexpected(e);
  PathBuffer c(path);
  // Each prefix that ends a component, then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    // For "a//b/c" the prefixes made are "a" (i = 1), "a//b" (i = 4) and the whole path (i = 6); i
    // = 2 is skipped because its slash follows another.
    if (i < path.size() && (c.bytes[i] != '/' || c.bytes[i - 1] == '/')) continue;
    char saved = c.bytes[i];
    c.bytes[i] = '\0';
    int rc = ::mkdir(c.bytes, 0777);
    int err = errno;
    c.bytes[i] = saved;
    // EEXIST lets parents that are already there, or that another process makes meanwhile, pass.
    // On any other error the directories made so far stay.
    if (rc != 0 && err != EEXIST) return std::unexpected(err);
  }
  return {};
}

SysResult<Fd> open_at(const Fd& dir, const char* name, int flags, mode_t mode) {
  return open_relative(dir.get(), name, flags, mode);
}

SysResult<void> for_each_entry(const Fd& dir, EntryVisitor visit, void* ctx) {
  if (int e = injected(FileOp::kListDirectory)) return std::unexpected(e);
  // getdents64 advances the descriptor's position, so without the rewind a second walk would start
  // where the last one stopped.
  if (::lseek(dir.get(), 0, SEEK_SET) < 0) return std::unexpected(errno);
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    for (long pos = 0; pos < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short reclen;
      // The record length follows two 8-byte fields, hence 16; its 2 bytes and the type byte put
      // the name at 19.
      std::memcpy(&reclen, buf + pos + 16, sizeof reclen);
      const char* name = buf + pos + 19;
      // Records are padded, so the name ends at its zero byte; a 24-byte record has at most 5
      // bytes to scan.
      std::string_view sv(name, ::strnlen(name, static_cast<size_t>(reclen) - 19));
      // Advanced before the skip below; otherwise "." would be looked at for ever.
      pos += reclen;
      if (sv == "." || sv == "..") continue;
      // The view points into buf, so a visitor that keeps a name must copy it. Stopping early
      // counts as success.
      if (!visit(ctx, sv)) return {};
    }
  }
}

SysResult<bool> try_lock(const Fd& fd, bool exclusive) {
  if (int e = injected(FileOp::kLock)) return std::unexpected(e);
  int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // A conflicting lock is an ordinary answer, not an error.
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(errno);
}

SysResult<Fd> reopen_read_only(const Fd& fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());
  // Opening the /proc link makes a new open file, where dup() would share the old one. It needs
  // /proc mounted, and fault hooks see it as kOpenAt.
  return open_relative(AT_FDCWD, path, O_RDONLY | O_NOCTTY, 0);
}

SysResult<size_t> read_at(int fd, std::span<uint8_t> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    if (int e = injected(FileOp::kRead)) return std::unexpected(e);
    // Written as a subtraction so that offset + done cannot wrap before it is compared.
    if (offset > kMaxFileOffset - done) return std::unexpected(EINVAL);
    iovec iov{buf.data() + done, buf.size() - done};
    ssize_t n = ::preadv(fd, &iov, 1, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

SysResult<void> write_at(const Fd& fd, std::span<const uint8_t> buf, uint64_t offset) {
  // The cast is sound because pwritev only reads from the buffers.
  iovec one{const_cast<uint8_t*>(buf.data()), buf.size()};
  return write_vectored_at(fd, {&one, 1}, offset);
}

SysResult<void> write_vectored_at(const Fd& fd, std::span<iovec> buffers, uint64_t offset) {
  size_t first = 0;
  uint64_t done = 0;
  while (first < buffers.size()) {
    // If only empty buffers were left, pwritev would return 0 and a complete write would be
    // reported as EIO.
    if (buffers[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (int e = injected(FileOp::kWrite)) return std::unexpected(e);
    if (offset > kMaxFileOffset - done) return std::unexpected(EFBIG);
    // One call takes at most IOV_MAX buffers; the outer loop writes the rest.
    const size_t run = std::min<size_t>(buffers.size() - first, IOV_MAX);
    ssize_t n = ::pwritev(fd.get(), buffers.data() + first, static_cast<int>(run),
                          static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write that makes no progress would loop for ever.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<size_t>(n);
    // Step past what was written; a short write leaves the rest of a buffer.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      // With buffers of 10, 20 and 5 bytes and n = 18, the first is used up, leaving 8; the second
      // then starts 8 bytes further on with 12 to go, and the next call writes at offset + 18.
      iovec& b = buffers[first];
      if (left < b.iov_len) {
        b.iov_base = static_cast<uint8_t*>(b.iov_base) + left;
        b.iov_len -= left;
        break;
      }
      left -= b.iov_len;
      ++first;
    }
  }
  return {};
}

SysResult<void> truncate_to(const Fd& fd, uint64_t size) {
  if (int e = injected(FileOp::kTruncate)) return std::unexpected(e);
  // Checked before the cast, which would turn a larger size into a negative off_t.
  if (size > kMaxFileOffset) return std::unexpected(EFBIG);
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno);
  return {};
}

SysResult<FileStatus> file_status(const Fd& fd) {
  if (int e = injected(FileOp::kStat)) return std::unexpected(e);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  return FileStatus{static_cast<uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

SysResult<uint64_t> file_size(const Fd& fd) {
  auto status = file_status(fd);
  if (!status) return std::unexpected(status.error());
  return status->size;
}

}  // namespace vantrel::engine
