#pragma once
// One operation at a time on the cache folder: a cache fill holds this for its
// whole run, the copy job for its cache work (index load to index save). A
// second one waits.
#include <mutex>

namespace korvendal::cache {

std::unique_lock<std::mutex> lock_cache_dir();

// The same without waiting: the result owns no lock while another operation
// holds the folder (the copy job polls so that a cancel ends its wait).
std::unique_lock<std::mutex> try_lock_cache_dir();

}  // namespace korvendal::cache
