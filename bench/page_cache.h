// Dropping a store's files from the page cache, and checking that they are
// gone, for the cold gathers.
#ifndef VANTREL_BENCH_PAGE_CACHE_H_
#define VANTREL_BENCH_PAGE_CACHE_H_

#include "bench_data.h"

namespace vantrel::bench {

// fdatasync, then posix_fadvise(POSIX_FADV_DONTNEED), on every file of the
// store; exits the process when a file cannot be opened or either fails.
void evict_store(const StoreFiles& store);

// The fraction of the store's file pages in the page cache (0..1), from
// mincore on a read-only mapping of each file.
double resident_fraction(const StoreFiles& store);

}  // namespace vantrel::bench

#endif  // VANTREL_BENCH_PAGE_CACHE_H_
