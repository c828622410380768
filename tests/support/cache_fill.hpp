#pragma once
// A fill run on a test's own peers (walk, download, free space), in the configured cache folder
// claimed as a fill claims it: the steps of fill_cache after its lock, its configuration and its
// Nextcloud client, which a test hands in instead.
#include <fmt/format.h>

#include "cache/filler.hpp"
#include "cache/folder.hpp"
#include "config/config.hpp"

namespace korvendal::testing {

inline void fill_with(const config::Config& config, const cache::FillPeers& peers,
                      const cache::LogSink& log, const cache::Clock& clock = {}) {
  auto claimed = cache::claim_cache_folder(config.cache.path);
  if (!claimed) {
    log(cache::LogLevel::Error, fmt::format("Cache-Füllung: {}", claimed.error()));
    return;
  }
  cache::fill_in(*claimed, config, peers, log, clock);
}

}  // namespace korvendal::testing
