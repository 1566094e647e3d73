/*
 * Pushes a store's files out of the page cache and measures how much of them is still cached. Both
 * public functions share one walk over the store's directory, which opens each regular file
 * read-only, hands its descriptor and size to a callback and closes it afterwards. Subdirectories
 * are not entered. A failed open, sync or mapping ends the process, so a caller never gets a
 * result for only part of the store.
 */
#include "page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::bench {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::perror(("vantrel_bench: " + what).c_str());
  std::exit(1);
}

// Calls fn(fd, size) for every regular file of the store.
template <class Fn>
void for_each_file(const StoreFiles& store, Fn&& fn) {
  for (const auto& entry : std::filesystem::directory_iterator(store.path)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + entry.path().string());
    struct stat st{};
    if (::fstat(fd, &st) != 0) die("fstat " + entry.path().string());
    fn(fd, static_cast<uint64_t>(st.st_size));
    ::close(fd);
  }
}

}  // namespace

void evict_store(const StoreFiles& store) {
  for_each_file(store, [](int fd, uint64_t) {
    // Dirty pages are not dropped: a store built moments ago may not have
    // been written back yet.
    if (::fdatasync(fd) != 0) die("fdatasync");
    const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0) {
      // posix_fadvise returns its error number and leaves errno alone, but perror in die reads
      // errno.
      errno = rc;
      die("posix_fadvise");
    }
  });
}

double resident_fraction(const StoreFiles& store) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t pages = 0;
  uint64_t resident = 0;
  std::vector<unsigned char> vec;
  for_each_file(store, [&](int fd, uint64_t size) {
    // mmap rejects a zero length, and an empty file has no pages to count.
    if (size == 0) return;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) die("mmap");
    // Rounded up because mincore fills one byte per page, a partial last page included: 4097 bytes
    // in 4096-byte pages need 2.
    const uint64_t n = (size + page - 1) / page;
    vec.assign(n, 0);
    if (::mincore(map, size, vec.data()) != 0) die("mincore");
    ::munmap(map, size);
    pages += n;
    // Only the lowest bit of a mincore byte reports residency.
    for (unsigned char v : vec) resident += v & 1;
  });
  return pages == 0 ? 0 : static_cast<double>(resident) / static_cast<double>(pages);
}

}  // namespace vantrel::bench
