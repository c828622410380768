#pragma once
// Shared pieces of the copy-job tests: temporary folders, a recorded status and
// log, a configuration file, a fake `df`, and a fake Nextcloud that serves a
// local folder tree over WebDAV (PROPFIND depth 1 and GET) with a request log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/folder.hpp"
#include "config/config.hpp"
#include "copyjob/copyjob.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/multistatus.hpp"

#include "support/temp_dir.hpp"

namespace korvendal::copyjob::testing {

namespace fs = std::filesystem;

inline constexpr const char* kUser = "anna";
inline constexpr const char* kPassword = "geheim";
inline constexpr const char* kDavPrefix = "/remote.php/dav/files/anna/";

using TempDir = korvendal::testing::TempDir;

inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Deterministic bytes that differ from file to file.
inline std::string content_of(std::string_view seed, std::size_t size) {
  std::mt19937_64 rng(std::hash<std::string_view>{}(seed));
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t w = rng();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j)
      out[i + j] = static_cast<char>(w >> (8 * j));
  }
  return out;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A `df` that reports `available` bytes (or fails) for any path.
inline void write_fake_df(const fs::path& bin, std::optional<std::uint64_t> available) {
  fs::create_directories(bin);
  std::string script = "#!/bin/sh\n";
  if (available) {
    script += "echo 'Filesystem     1-blocks      Used Available Capacity Mounted on'\n";
    script += fmt::format("echo '/dev/sdb1 {} 0 {} 0% /stick'\n", *available + 1, *available);
  } else {
    script += "echo 'df: kaputt' >&2\nexit 1\n";
  }
  write_file(bin / "df", script);
  fs::permissions(bin / "df",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

struct LogLine {
  LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline std::string describe(const records::CopyStatus& s) {
  return fmt::format("{{{}, {}/{}, \"{}\", {}}}", s.active, s.done, s.total, s.current,
                     s.last_error ? "\"" + *s.last_error + "\"" : std::string("-"));
}

// The service's side of a job: the shared status (with every state it passed
// through), the log and the two flags.
class Recorder {
 public:
  Recorder() { status_.active = true; }  // the dispatcher marks the copy active first

  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rollback = std::make_shared<std::atomic<bool>>(false);
  // Runs on the job's thread after each status change (outside the lock).
  std::function<void(const records::CopyStatus&)> after_update;

  CopyContext context(const fs::path& config_path) {
    CopyContext c;
    c.config_path = config_path;
    c.update_status = [this](const StatusEdit& edit) {
      records::CopyStatus now;
      {
        std::lock_guard lock(mutex_);
        edit(status_);
        history_.push_back(status_);
        now = status_;
      }
      if (after_update) after_update(now);
    };
    c.log = [this](LogLevel level, std::string text) {
      std::lock_guard lock(mutex_);
      log_.push_back({level, std::move(text)});
    };
    c.cancel = cancel;
    c.rollback = rollback;
    c.client.sleep = [](std::chrono::milliseconds) {};
    return c;
  }

  records::CopyStatus status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::vector<records::CopyStatus> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  std::vector<LogLine> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> currents() const {
    std::vector<std::string> out;
    for (const auto& s : history()) out.push_back(s.current);
    return out;
  }
  bool logged(std::string_view prefix) const {
    for (const auto& l : log()) {
      if (l.text.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  records::CopyStatus status_;
  std::vector<records::CopyStatus> history_;
  std::vector<LogLine> log_;
};

// A configuration file for a server, with the cache in `cache_dir`, made as the service's
// start makes it.
inline fs::path write_config(const fs::path& dir, const std::string& server_url,
                             const fs::path& cache_dir, bool verify_checksum,
                             bool with_password = true) {
  config::Config c;
  c.nextcloud.server_url = server_url;
  c.nextcloud.username = kUser;
  if (with_password) c.nextcloud.app_password = kPassword;
  c.cache.path = cache_dir.string();
  c.verify_checksum = verify_checksum;
  const fs::path path = dir / "config.json";
  auto saved = config::save_config(c, path);
  if (!saved) throw std::runtime_error(saved.error());
  if (auto made = cache::create_cache_folder(cache_dir); !made) {
    throw std::runtime_error(made.error());
  }
  return path;
}

// A folder tree served by the fake Nextcloud: PROPFIND (depth 1) and GET below
// the user's WebDAV root. The fake records every request.
class FakeTree {
 public:
  explicit FakeTree(fs::path root) : root_(std::move(root)) {
    fake.on("PROPFIND", std::string(kDavPrefix) + "*",
            [this](const fakes::FakeRequest& r) { return propfind(r); });
    fake.on("GET", std::string(kDavPrefix) + "*",
            [this](const fakes::FakeRequest& r) { return get(r); });
  }

  fakes::FakeNextcloud fake;
  // Folders (relative, without "/" at the ends) whose listing answers 500.
  std::set<std::string> failing_listings;
  // Runs on the server's thread when a file's GET arrives, before it is answered.
  std::function<void(const std::string& rel)> on_get;
  // Files served beside the tree (relative path → content), listed after the tree's own
  // entries: for names no local file can have.
  std::map<std::string, std::string> extra_files;

  std::string base_url() const { return fake.base_url(); }
  std::string dav_path(std::string_view rel) const {
    return std::string(kDavPrefix) + nextcloud::encode_path(rel);
  }
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.method == method;
    return n;
  }

 private:
  static std::string relative(const fakes::FakeRequest& r) {
    std::string rel = nextcloud::percent_decode(r.path.substr(std::string_view(kDavPrefix).size()));
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel;
  }

  fakes::FakeResponse propfind(const fakes::FakeRequest& r) {
    const std::string rel = relative(r);
    if (failing_listings.contains(rel)) return fakes::FakeResponse::with_status(500, "kaputt");
    const fs::path dir = root_ / rel;
    if (!fs::is_directory(dir)) return fakes::FakeResponse::with_status(404, "not found");
    std::vector<fakes::FakeDavEntry> entries;
    entries.push_back({dav_path(rel) + "/", true, std::nullopt, std::nullopt});
    for (const std::string& name : names_in(dir)) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (fs::is_directory(dir / name)) {
        entries.push_back({dav_path(child) + "/", true, std::nullopt, std::nullopt});
      } else {
        entries.push_back({dav_path(child), false, fs::file_size(dir / name),
                           std::string("Sun, 10 Mar 2024 10:00:00 GMT")});
      }
    }
    for (const auto& [path, content] : extra_files) {
      const std::size_t slash = path.rfind('/');
      if ((slash == std::string::npos ? std::string() : path.substr(0, slash)) != rel) continue;
      entries.push_back(
          {dav_path(path), false, content.size(), std::string("Sun, 10 Mar 2024 10:00:00 GMT")});
    }
    return fakes::FakeResponse::with_status(207, fakes::fake_multistatus(entries),
                                            {{"Content-Type", "application/xml"}});
  }

  fakes::FakeResponse get(const fakes::FakeRequest& r) {
    const std::string rel = relative(r);
    if (auto extra = extra_files.find(rel); extra != extra_files.end()) {
      return fakes::FakeResponse::with_status(200, extra->second);
    }
    const fs::path file = root_ / rel;
    if (!fs::is_regular_file(file)) return fakes::FakeResponse::with_status(404, "not found");
    if (on_get) on_get(rel);
    return fakes::FakeResponse::with_status(200, read_file(file));
  }

  fs::path root_;
};

}  // namespace korvendal::copyjob::testing
