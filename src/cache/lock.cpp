#include "cache/lock.hpp"

namespace korvendal::cache {

std::unique_lock<std::mutex> lock_cache_dir() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace korvendal::cache
