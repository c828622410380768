/*
 * Finds events, files and folders that need work in a remote folder tree by listing one folder at
 * a time. Each public walk builds a Walker with the login data and lets its run() start a
 * recursive level function, which appends what it finds to the caller's list. Most level functions
 * share walk_folders() and differ in the callback that inspects a listing and decides whether to
 * go deeper. An error in the first listing becomes the result of the walk, while later ones only
 * go to the optional failure list. The small functions over a single listing hold the rules for
 * triggers, audio files and own entries that the walks rely on.
 */
#include "nextcloud/walks.hpp"

#include <utility>

#include "event/event.hpp"
#include "event/text.hpp"
#include "nextcloud/webdav.hpp"
#include "util/audio.hpp"
#include "util/unicode.hpp"

namespace korvendal::nextcloud {

namespace {

// Only the name is lower-cased, so the endings must be given in lower case: "Album.JSON" matches
// ".json", but an ending ".JSON" would match nothing.
bool lower_ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  const std::string lower = util::to_lower(name);
  for (const auto e : endings) {
    if (std::string_view(lower).ends_with(e)) return true;
  }
  return false;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Lists one folder; a failure below the starting folder is recorded and ends that sub-tree.
struct Walker {
  // The client, the two views and the failure list are borrowed, so the caller must keep them
  // alive until the walk returns.
  NcClient& client;
  std::string_view username;
  std::string_view app_password;
  WalkFailures* failures;

  // An empty optional means the listing failed, which callers must keep apart from an empty
  // vector, the sign of a folder without entries. Only a call with `start` set writes start_error.
  std::optional<std::vector<DavEntry>> list(std::string_view path, bool start,
                                            std::optional<NextcloudError>& start_error) {
    auto entries = propfind(client, username, app_password, path);
    if (entries) return std::move(*entries);
    if (start) {
      start_error = std::move(entries.error());
    } else if (failures) {
      failures->push_back(WalkFailure{std::string(path), std::move(entries.error())});
    }
    return std::nullopt;
  }

  // Runs `level` on `path` and turns a failed starting listing into the walk's error.
  template <class Level>
  std::expected<void, NextcloudError> run(std::string_view path, std::uint32_t depth,
                                          Level&& level) {
    // Only the first listing can fill this, because the recursive calls pass their own throw-away
    // optional. When it is filled nothing was visited, so the caller's output list is unchanged.
    std::optional<NextcloudError> start_error;
    level(*this, path, depth, true, start_error);
    if (start_error) return std::unexpected(std::move(*start_error));
    return {};
  }
};

// Lists `path` and hands its entries to `visit`, which says whether the walk goes on into
// the child folders; it does while depth remains. Failures below the start are skipped.
template <class Visit>
void walk_folders(Walker& w, std::string_view path, std::uint32_t depth, bool start,
                  std::optional<NextcloudError>& start_error, const Visit& visit) {
  const auto entries = w.list(path, start, start_error);
  // The visit comes before the depth test, so a folder reached with depth 0 is still listed and
  // inspected; only its children are skipped. A walk with depth 1 thus covers the starting folder
  // and its direct sub-folders.
  if (!entries || !visit(path, *entries) || depth == 0) return;
  for (const DavEntry* child : child_folders(*entries, w.username, path)) {
    std::optional<NextcloudError> ignored;
    // The joined path is a temporary that lives until this call returns, long enough for the views
    // taken of it further down. The child pointers refer to `entries`, which this stack frame
    // keeps alive during the recursion.
    walk_folders(w, join_path(path, child->name), depth - 1, false, ignored, visit);
  }
}

// A folder with a trigger file is an event; its sub-folders are not visited.
void events_level(Walker& w, std::string_view path, std::uint32_t depth, bool start,
                  std::optional<NextcloudError>& start_error,
                  std::vector<event::EventFolder>& out) {
  walk_folders(w, path, depth, start, start_error,
               [&](std::string_view folder, const std::vector<DavEntry>& entries) {
                 const auto stem = trigger_stem(entries);
                 // A folder without a trigger is merely passed through: returning true sends the
                 // walk on to its children.
                 if (!stem) return true;
                 event::EventFolder ev = event::folder_to_event(own_name(folder), *stem);
                 // The full path has to be set here, since folder_to_event() is given only the
                 // last path part and the stem.
                 ev.path = std::string(folder);
                 if (!ev.date) {
                   // The nearest piece of the path, going upwards, that starts with a date.
                   const auto pieces = event::collect_str_pieces(folder, '/');
                   // For "A/B/C" this tries C, then B, then A and stops at the first date, so a
                   // date on a nearer folder wins over one higher up.
                   for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
                     if (auto d = event::date_prefix(util::trim(*it))) {
                       ev.date = d;
                       break;
                     }
                   }
                 }
                 out.push_back(std::move(ev));
                 return false;
               });
}

// Does its own recursion instead of using walk_folders(), because files and sub-folders are
// handled in one pass. With the entries "a", folder "b" and "c", the output holds "a", everything
// in "b", then "c".
void files_level(Walker& w, std::string_view path, std::uint32_t depth, bool start,
                 std::optional<NextcloudError>& start_error, std::vector<RemoteFile>& out) {
  const auto entries = w.list(path, start, start_error);
  if (!entries) return;
  const std::string_view own = own_name(path);
  for (const DavEntry& e : *entries) {
    // The name test also drops a child that is named like its folder. In the root, `own` is empty,
    // so there only the href test recognises the folder's own entry, whose name is the last part
    // of its href.
    if (e.name.empty() || e.name == own || is_own_entry(e, w.username, path)) continue;
    if (e.is_collection) {
      // Without budget the folder is skipped but the loop goes on, since files may follow it in
      // the listing.
      if (depth == 0) continue;
      std::optional<NextcloudError> ignored;
      files_level(w, join_path(path, e.name), depth - 1, false, ignored, out);
    } else {
      out.push_back(RemoteFile{join_path(path, e.name), e.last_modified, e.size.value_or(0)});
    }
  }
}

// The files of every event folder; event folders are walked into as well.
void cache_level(Walker& w, std::string_view path, std::uint32_t depth, bool start,
                 std::optional<NextcloudError>& start_error, std::vector<RemoteFile>& out) {
  walk_folders(w, path, depth, start, start_error,
               [&](std::string_view folder, const std::vector<DavEntry>& entries) {
                 // The trigger decides only whether this folder's files are collected. The
                 // callback returns true in both cases, so event folders nested in others are
                 // found too.
                 if (trigger_stem(entries)) {
                   append_remote_files(out, collect_remote_files(entries, folder));
                 }
                 return true;
               });
}

// Folders with audio files but no trigger file yet.
void bulk_trigger_level(Walker& w, std::string_view path, std::uint32_t depth, bool start,
                        std::optional<NextcloudError>& start_error, std::vector<std::string>& out) {
  walk_folders(w, path, depth, start, start_error,
               [&](std::string_view folder, const std::vector<DavEntry>& entries) {
                 // The trigger is tested first: a folder that has both a trigger and audio files
                 // is complete and ends its branch without being reported.
                 if (trigger_stem(entries)) return false;
                 if (has_audio_file(entries)) {
                   // The path is copied into the list, because the view may refer to a temporary
                   // of the calling level.
                   out.emplace_back(folder);
                   return false;
                 }
                 return true;
               });
}

// The trigger files of every event folder, as (folder, file name).
void bulk_rename_level(Walker& w, std::string_view path, std::uint32_t depth, bool start,
                       std::optional<NextcloudError>& start_error,
                       std::vector<std::pair<std::string, std::string>>& out) {
  walk_folders(w, path, depth, start, start_error,
               [&](std::string_view folder, const std::vector<DavEntry>& entries) {
                 // One folder can give several pairs, one for each trigger file, whereas
                 // trigger_stem() looks only at the first.
                 auto triggers = collect_trigger_files(entries);
                 if (triggers.empty()) return true;
                 for (auto& name : triggers) out.emplace_back(std::string(folder), std::move(name));
                 return false;
               });
}

}  // namespace

std::string_view own_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + name.size() + 1);
  out += folder;
  // The root is "", and a "/" put after it would give "/name", breaking the rule that paths have
  // no leading slash.
  if (!folder.empty()) out += '/';
  out += name;
  return out;
}

bool is_trigger_name(const DavEntry& entry) {
  return !entry.is_collection && lower_ends_with_any(entry.name, {".json", ".txt"});
}

bool is_audio_entry(const DavEntry& entry) {
  // A folder whose name looks like an audio file does not count.
  return !entry.is_collection && util::is_audio_name(entry.name);
}

std::optional<std::string> trigger_stem(const std::vector<DavEntry>& entries) {
  for (const auto& e : entries) {
    // A trigger name ends in ".json" or ".txt", so rfind() does find a dot. "Live.2.JSON" gives
    // "Live.2", and a file named just ".json" gives an empty stem, which still counts as a
    // trigger.
    if (is_trigger_name(e)) return e.name.substr(0, e.name.rfind('.'));
  }
  return std::nullopt;
}

std::vector<std::string> collect_trigger_files(const std::vector<DavEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (is_trigger_name(e)) names.push_back(e.name);
  }
  return names;
}

bool has_audio_file(const std::vector<DavEntry>& entries) {
  for (const auto& e : entries) {
    if (is_audio_entry(e)) return true;
  }
  return false;
}

// The returned pointers refer to elements of `entries`; they become invalid when that vector is
// changed or destroyed.
std::vector<const DavEntry*> collect_subfolders(const std::vector<DavEntry>& entries,
                                                std::string_view own) {
  std::vector<const DavEntry*> out;
  for (const auto& e : entries) {
    if (e.is_collection && !e.name.empty() && e.name != own) out.push_back(&e);
  }
  return out;
}

bool is_own_entry(const DavEntry& entry, std::string_view username, std::string_view folder_path) {
  // The href is decoded before the comparison because the user name and folder path are held in
  // plain form: "Live%20A" has to equal "Live A".
  const std::string decoded = util::to_utf8_lossy(percent_decode(entry.href));
  std::string_view href = decoded;
  while (!href.empty() && href.back() == '/') href.remove_suffix(1);
  // For user "u1" and folder "Music" this builds "/remote.php/dav/files/u1/Music"; for the root it
  // stops after "u1".
  std::string own = "/remote.php/dav/files/";
  own += username;
  const std::string_view folder = strip_slashes(folder_path);
  if (!folder.empty()) {
    own += '/';
    own += folder;
  }
  // Comparing the end allows for anything in front, such as a server installed under "/cloud" or a
  // full URL in the href. A child "Music/Music" does not match, because the fixed prefix must
  // stand directly before "u1/Music".
  return href.ends_with(own);
}

std::vector<const DavEntry*> child_folders(const std::vector<DavEntry>& entries,
                                           std::string_view username,
                                           std::string_view folder_path) {
  auto out = collect_subfolders(entries, own_name(folder_path));
  // Keeps the walk from listing the same folder again as its own child. In the root the own entry
  // is named "u1" and passes the name test, so this step is what removes it.
  std::erase_if(out, [&](const DavEntry* e) { return is_own_entry(*e, username, folder_path); });
  return out;
}

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<std::string> unusable_remote_path(std::string_view path) {
  // An empty result is the good case and means that the path can be used.
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "%00";
    } else {
      shown += c;
    }
  }
  // The text is shown to users and stays German. The name appears in full, with each NUL made
  // visible, so that it can be found on the server.
  return "„" + shown + "“ hat ein Nullzeichen (%00) im Namen, das kein Dateiname enthalten kann.";
}

// Unlike files_level(), this keeps a file that is named like its folder. A size the listing did
// not give becomes 0, so 0 can mean either an empty file or an unknown size.
std::vector<RemoteFile> collect_remote_files(const std::vector<DavEntry>& entries,
                                             std::string_view folder_path) {
  std::vector<RemoteFile> out;
  for (const auto& e : entries) {
    if (e.is_collection || e.name.empty()) continue;
    out.push_back(RemoteFile{join_path(folder_path, e.name), e.last_modified, e.size.value_or(0)});
  }
  return out;
}

// Moves the strings instead of copying them and leaves `files` empty. The two arguments must be
// different vectors, since the insert reads from one while the other grows.
void append_remote_files(std::vector<RemoteFile>& out, std::vector<RemoteFile>&& files) {
  out.insert(out.end(), std::make_move_iterator(files.begin()),
             std::make_move_iterator(files.end()));
  files.clear();
}

// Takes the files over and returns them in the same order, each with its dates; no sorting happens
// here.
std::vector<DatedRemoteFile> event_date_of_entry(std::vector<RemoteFile>&& files) {
  std::vector<DatedRemoteFile> out;
  out.reserve(files.size());
  for (auto& f : files) {
    DatedRemoteFile d;
    d.path_date = date_from_path(f.path);
    std::optional<std::string_view> modified;
    // This is a view into `f`, so the date must be parsed before `f` is moved into the result
    // below.
    if (f.modified) modified = *f.modified;
    d.modified_at = parse_http_date(modified).value_or(HttpDate{});
    d.file = std::move(f);
    out.push_back(std::move(d));
  }
  files.clear();
  return out;
}

// Results are appended and `out` is not cleared first, so one list can gather several walks. The
// lambda only adds `out` to the arguments that run() supplies; the other walks are built in the
// same way.
std::expected<void, NextcloudError> walk_events(NcClient& client, std::string_view username,
                                                std::string_view app_password,
                                                std::string_view path,
                                                std::vector<event::EventFolder>& out,
                                                std::uint32_t depth, WalkFailures* failures) {
  Walker w{client, username, app_password, failures};
  return w.run(path, depth,
               [&](Walker& wk, std::string_view p, std::uint32_t d, bool s,
                   std::optional<NextcloudError>& e) { events_level(wk, p, d, s, e, out); });
}

std::expected<void, NextcloudError> walk_files(NcClient& client, std::string_view username,
                                               std::string_view app_password, std::string_view path,
                                               std::vector<RemoteFile>& out, std::uint32_t depth,
                                               WalkFailures* failures) {
  Walker w{client, username, app_password, failures};
  return w.run(path, depth,
               [&](Walker& wk, std::string_view p, std::uint32_t d, bool s,
                   std::optional<NextcloudError>& e) { files_level(wk, p, d, s, e, out); });
}

std::expected<void, NextcloudError> walk_cache_files(NcClient& client, std::string_view username,
                                                     std::string_view app_password,
                                                     std::string_view path,
                                                     std::vector<RemoteFile>& out,
                                                     std::uint32_t depth, WalkFailures* failures) {
  Walker w{client, username, app_password, failures};
  return w.run(path, depth,
               [&](Walker& wk, std::string_view p, std::uint32_t d, bool s,
                   std::optional<NextcloudError>& e) { cache_level(wk, p, d, s, e, out); });
}

// A success with an empty list means that no folder qualified among those that could be listed;
// pass `failures` to learn whether any were left out.
std::expected<void, NextcloudError> walk_bulk_trigger(NcClient& client, std::string_view username,
                                                      std::string_view app_password,
                                                      std::string_view path,
                                                      std::vector<std::string>& out,
                                                      std::uint32_t depth, WalkFailures* failures) {
  Walker w{client, username, app_password, failures};
  return w.run(path, depth,
               [&](Walker& wk, std::string_view p, std::uint32_t d, bool s,
                   std::optional<NextcloudError>& e) { bulk_trigger_level(wk, p, d, s, e, out); });
}

std::expected<void, NextcloudError> walk_bulk_rename(
    NcClient& client, std::string_view username, std::string_view app_password,
    std::string_view path, std::vector<std::pair<std::string, std::string>>& out,
    std::uint32_t depth, WalkFailures* failures) {
  Walker w{client, username, app_password, failures};
  return w.run(path, depth,
               [&](Walker& wk, std::string_view p, std::uint32_t d, bool s,
                   std::optional<NextcloudError>& e) { bulk_rename_level(wk, p, d, s, e, out); });
}

std::expected<std::vector<RemoteFile>, NextcloudError> list_files(
    NcClient& client, std::string_view username, std::string_view app_password,
    std::string_view path, std::uint32_t depth, WalkFailures* failures) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The trailing slashes had to go first: with "Music/" the own name would be empty and the joined
  // paths would read "Music//a". The walk fills this local list, so a failed start returns just
  // the error.
  std::vector<RemoteFile> files;
  auto walked = walk_files(client, username, app_password, path, files, depth, failures);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return files;
}

}  // namespace korvendal::nextcloud
