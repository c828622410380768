/*
 * Serialises cache work within this process through one mutex; the lock lasts as long as the
 * caller keeps the returned object.
 */
#include "cache/lock.hpp"

namespace korvendal::cache {

namespace {

std::mutex& cache_dir_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::unique_lock<std::mutex> lock_cache_dir() {
  return std::unique_lock<std::mutex>(cache_dir_mutex());
}

std::unique_lock<std::mutex> try_lock_cache_dir() {
  return std::unique_lock<std::mutex>(cache_dir_mutex(), std::try_to_lock);
}

}  // namespace korvendal::cache
