#include "daemon/config_policy.hpp"

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace korvendal::daemon {

std::expected<config::Config, std::string> config_to_store(const config::Config& stored,
                                                           config::Config sent, Peer peer,
                                                           const CacheFolderJudge& judge_cache) {
  if (sent.cache.path != stored.cache.path) {
    auto judged = judge_cache(sent.cache.path);
    if (!judged) return std::unexpected(judged.error());
    // Root creates and fills a new folder with files named by the Nextcloud server, which
    // the group may choose too: a new or empty folder (/root/.ssh, a unit's drop-in folder)
    // comes from root or the site alone. An index alone is no sign: anyone who can copy a
    // file can make one.
    if (!peer.is_root() && *judged != cache::CacheFolder::Marked) {
      return std::unexpected(
          fmt::format("Cache-Ordner {} wird nicht verwendet: {}; einen neuen legt die "
                      "Einstellungsseite im Browser fest.",
                      sent.cache.path,
                      *judged == cache::CacheFolder::Indexed
                          ? "Er trägt nicht die Markierung „.korvendal-cache“ des Dienstes"
                          : "Er ist noch kein Cache-Ordner"));
    }
  }
  if (!peer.is_root()) {
    const std::pair<std::string_view, bool> root_only[] = {
        {"update.remote_url", sent.update.remote_url != stored.update.remote_url},
        {"update.local_dir", sent.update.local_dir != stored.update.local_dir}};
    for (const auto& [field, changed] : root_only) {
      if (changed) {
        return std::unexpected(fmt::format(
            "Zugriff verweigert: „{}“ ändert nur root oder die Einstellungsseite im Browser.",
            field));
      }
    }
  }
  sent.passwords = stored.passwords;
  return sent;
}

}  // namespace korvendal::daemon
