#pragma once
// One operation at a time on the cache folder: a cache fill holds this for its
// whole run, the copy job for its cache work (index load to index save). A
// second one waits.
#include <mutex>

namespace korvendal::cache {

std::unique_lock<std::mutex> lock_cache_dir();

}  // namespace korvendal::cache
