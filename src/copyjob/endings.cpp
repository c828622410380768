// How a copy ends: its status and log line, and what a failure or a cancel leaves on the stick
// (removed, kept as unfinished, or named by the mark for the next mount to clear).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "copyjob/job.hpp"
#include "fsops/entries.hpp"

namespace korvendal::copyjob {

namespace {

std::string_view leaf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file's failure text without the file's name in front ("{path}: …" or "„{name}“: …", as
// the copy loop and the checks begin them).
std::string without_name(const std::string& text, std::initializer_list<std::string_view> paths) {
  for (const std::string_view path : paths) {
    for (const std::string& head : {fmt::format("{}: ", path), fmt::format("„{}“: ", leaf(path))}) {
      if (text.starts_with(head) && text.size() > head.size()) return text.substr(head.size());
    }
  }
  return text;
}

}  // namespace

std::string named_failures(const std::vector<std::string>& texts) {
  records::ErrorList list(kNamedFailures, kNamedFailureBytes);
  for (const std::string& t : texts) list.add(t);
  return fmt::format("{}", fmt::join(list.take(), "; "));
}

// The failure is cut where both would not fit the status, so that the last sentence always
// arrives.
std::string with_what_stays(std::string failure, const std::string& left) {
  if (left.empty()) return records::cut_text(std::move(failure), records::kMaxLastErrorBytes);
  const std::size_t room = records::kMaxLastErrorBytes > left.size() + 2
                               ? records::kMaxLastErrorBytes - left.size() - 2
                               : 0;
  failure = records::cut_text(std::move(failure), room);
  const bool stop = failure.ends_with('.') || failure.ends_with("…");
  return fmt::format("{}{} {}", failure, stop ? "" : ".", left);
}

void Job::fail(std::string text, std::optional<std::uint64_t> copied) {
  end_cache_work();
  log(LogLevel::Error, text);
  status([&](records::CopyStatus& s) {
    s.active = false;
    s.done = copied.value_or(on_stick_);
    s.current = std::string(records::kCopyFailedText);
    s.last_error = std::move(text);
    ending(s);
  });
}

void Job::ending(records::CopyStatus& s) const {
  s.outcome.reset();
  if (!kept_album_ && !left_on_stick_ && failed_count_ == 0) return;
  s.outcome = records::CopyOutcome{kept_album_, left_on_stick_, failed_count_, failed_files_};
}

void Job::cancelled_ending(const std::function<std::string()>& settle) {
  end_cache_work();
  std::string text = "Kopiervorgang abgebrochen";
  if (settle) text += settle();
  log(LogLevel::Warn, std::move(text));
  status([&](records::CopyStatus& s) {
    s.active = false;
    s.done = on_stick_;
    s.current = std::string(records::kCopyCancelledText);
    s.last_error.reset();
    ending(s);
  });
}

// A cancelled copy on the stick; returns the cancel text's addition. With rollback, and
// whenever the files went into a folder that was there before (an album, the stick's root),
// everything this copy created goes, so that no unverified file stays under its real name
// where nothing marks it; older files stay as they were. Without rollback, a new album
// folder is kept as unfinished.
std::string Job::settle_cancel(const StickWrite& write) {
  if (!rollback_->load() && write.album_dir() && write.album_new()) {
    (void)keep_unfinished(write);  // logs the name it keeps the album under
    return "";
  }
  auto undone = write.undo();
  if (!undone) {
    log(LogLevel::Warn, "Kopiervorgang: Markierung bleibt auf dem Stick: " + undone.error());
    return "";
  }
  on_stick_ = 0;
  if (*undone == 0) return "";
  return rollback_->load() ? " – angefangenes Album entfernt"
                           : " – ungeprüfte neue Dateien entfernt, Vorhandenes bleibt";
}

// A failed copy: no file whose write or check failed stays under its name. Into an album
// folder it made, the failed files go and the rest is kept as unfinished; into a folder that
// was there before (an album, the stick's root) everything the copy created goes, its copies
// beside older files among them, and the older files stay as they were. Returns what is left
// on the stick, in words, for the end of the failure's text (`written`: any file was copied).
std::string Job::settle_failure(const StickWrite& write, const std::vector<bool>& failed,
                                bool written) {
  const auto left = [this](records::LeftOnStick what) {
    left_on_stick_ = what;
    return records::left_on_stick_text(what);
  };
  if (write.album_dir() && write.album_new()) {
    for (std::size_t i = 0; i < failed.size(); ++i) {
      if (failed[i] && !write.drop(i))
        return left(records::LeftOnStick::Marked);  // the mark names it
    }
    const auto kept = keep_unfinished(write);
    if (!kept) return left(records::LeftOnStick::Marked);
    if (kept->empty()) {
      on_stick_ = 0;
      return written ? left(records::LeftOnStick::Removed) : "";
    }
    return records::kept_album_text(*kept);
  }
  if (auto undone = write.undo(); !undone) {
    log(LogLevel::Warn, "Kopiervorgang: Markierung bleibt auf dem Stick: " + undone.error());
    return left(records::LeftOnStick::Marked);
  }
  on_stick_ = 0;
  if (!written) return "";
  return left(records::LeftOnStick::Restored);
}

// The files whose write or check failed, by their names on the stick: the loop's errors
// belong, in order, to the pairs it did not write, the checks' to the pairs they failed.
void Job::note_failed_files(const StickWrite& write, const CopyPhaseResult& phase) {
  const std::vector<fsops::CopyPair>& pairs = write.pairs();
  const std::vector<fsops::CopyPair>& writes = write.writes();
  failed_count_ = phase.report.errors.size() + phase.verify_errors.size();
  failed_files_.clear();
  const auto add = [&](std::size_t i, const std::string& text) {
    if (failed_files_.size() >= records::kMaxListedErrors) return;
    failed_files_.push_back(
        {records::cut_text(std::string(leaf(pairs[i].target)), records::kMaxErrorBytes),
         records::cut_text(
             without_name(text, {writes[i].source, writes[i].target, pairs[i].target}),
             records::kMaxErrorBytes)});
  };
  std::size_t next = 0;
  const std::vector<bool>& written = phase.report.written;
  for (std::size_t i = 0; i < writes.size() && next < phase.report.errors.size(); ++i) {
    if (i >= written.size() || !written[i]) add(i, phase.report.errors[next++]);
  }
  next = 0;
  for (std::size_t i = 0; i < phase.verify_failed.size() && next < phase.verify_errors.size();
       ++i) {
    if (phase.verify_failed[i]) add(i, write.album_name(phase.verify_errors[next++]));
  }
}

// A copy that ended unfinished but keeps what it wrote (a cancel without rollback, a
// failure into a new album): its copies beside files that were there before go (those stay
// as they were), a new album folder moves to "{album} (unvollständig)" so that the event
// does not count as copied, and the mark goes. When the stick refuses any step the mark
// stays, and the next start or mount clears what it names: none. Otherwise the name the album
// is kept under ("" when nothing is kept).
std::optional<std::string> Job::keep_unfinished(const StickWrite& write) {
  if (!write.drop_besides()) return std::nullopt;
  const fsops::ConfinedDir& target = write.target();
  std::optional<std::string> kept_as;
  if (write.album_dir() && write.album_new()) {
    const std::string& album = *write.album_dir();
    auto st = target.lstat(album);
    if (st && S_ISDIR(st->st_mode)) {
      // An empty one simply goes.
      auto emptied = fsops::remove_empty_folder(target, album);
      if (!emptied) return std::nullopt;
      if (!*emptied) {
        kept_as = rename_unfinished(target, album);
        if (!kept_as) return std::nullopt;
      }
      if (::fsync(target.fd()) != 0 && errno != EINVAL) return std::nullopt;
    } else if (!st && st.error() != std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
  }
  if (!write.unmark()) return std::nullopt;
  if (kept_as) {
    log(LogLevel::Info, fmt::format("Unvollständig kopiertes Album behalten als „{}“", *kept_as));
    kept_album_ = kept_as;
  }
  return kept_as.value_or("");
}

}  // namespace korvendal::copyjob
