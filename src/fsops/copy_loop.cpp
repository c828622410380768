// The copy loops: each pair's source copied into its folder on the stick, its failure in words,
// and the report once all is on the device.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "fsops/errors.hpp"
#include "fsops/file_bytes.hpp"
#include "fsops/fsops.hpp"
#include "fsops/names.hpp"
#include "fsops/source_dir.hpp"
#include "fsops/unflushed.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

// Copies the source into the opened target, unless both are one file: truncating would
// destroy the source, and the target already holds its content.
std::expected<Written, CopyFailure> fill_target(const Source& source, util::Fd out,
                                                const struct stat& tst, Buffer& buf, bool hash) {
  if (tst.st_dev == source.st.st_dev && tst.st_ino == source.st.st_ino) {
    if (!hash)
      return Written{std::move(out), Copied{static_cast<std::uint64_t>(source.st.st_size), {}}};
    auto sha = hash_fd(source.fd.get(), buf);
    if (!sha) return std::unexpected(CopyFailure{sha.error(), false});
    return Written{std::move(out),
                   Copied{static_cast<std::uint64_t>(source.st.st_size), std::move(*sha)}};
  }
  auto copied = copy_fd(source.fd, source.st.st_size, out.get(), buf, hash, tst.st_size == 0);
  if (!copied) return std::unexpected(copied.error());
  return Written{std::move(out), std::move(*copied)};
}

// One pass over the opened source: read, hash, write. The target is opened in `dir` without
// following a link.
std::expected<Written, CopyFailure> copy_one(const Source& source, const ConfinedDir& dir,
                                             std::string_view target, Buffer& buf, bool hash) {
  // Most targets are new: a file made here is empty, regular and not the source.
  if (auto made = dir.open_file(target, O_WRONLY | O_CREAT | O_EXCL, 0666)) {
    auto copied = copy_fd(source.fd, source.st.st_size, made->get(), buf, hash, true);
    if (!copied) return std::unexpected(copied.error());
    return Written{std::move(*made), std::move(*copied)};
  } else if (made.error() != std::errc::file_exists) {
    return std::unexpected(CopyFailure{made.error(), false});
  }
  // O_NONBLOCK: a FIFO planted under the target's name must not hang the copy; it is
  // refused below like every other entry that is no regular file.
  auto out = dir.open_file(target, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!out) return std::unexpected(CopyFailure{out.error(), false});
  struct stat tst {};
  if (::fstat(out->get(), &tst) != 0) return std::unexpected(CopyFailure{last_error(), false});
  if (!S_ISREG(tst.st_mode)) return std::unexpected(CopyFailure{not_regular_error(), false});
  const int flags = ::fcntl(out->get(), F_GETFL);
  if (flags < 0 || ::fcntl(out->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(CopyFailure{last_error(), false});
  }
  return fill_target(source, std::move(*out), tst, buf, hash);
}

std::string link_error(const ConfinedDir& target, const CopyPair& pair) {
  return fmt::format(
      "{}: {}", pair.source,
      link_refusal(target.first_link(pair.target).value_or(pair.target), "nicht überschrieben"));
}

// Why a pair's source could not be read, in words.
std::string source_failure(const CopyPair& pair, const IoError& ec) {
  if (ec == std::errc::no_such_file_or_directory) {
    return fmt::format("{}: Quelldatei fehlt – nicht kopiert.", pair.source);
  }
  if (ec == std::errc::is_a_directory || classify(ec) == Failure::NotRegular) {
    return fmt::format("{0}: {0} ist keine gewöhnliche Datei – nicht gelesen.", pair.source);
  }
  return fmt::format("{}: nicht gelesen: {}", pair.source, failure_text(ec));
}

// Why a pair could not be written, naming the target as the copy sees it.
std::string target_failure(const CopyPair& pair, const CopyFailure& failure) {
  const IoError& ec = failure.ec;
  if (failure.writing) return write_failure(pair.source, ec);
  if (ec == std::errc::is_a_directory) {
    return fmt::format("{}: {} ist ein Ordner – nicht überschrieben.", pair.source, pair.target);
  }
  if (std::string named = name_failure(split_target(pair.target).second, ec); !named.empty()) {
    return named;
  }
  switch (classify(ec)) {
    case Failure::NotRegular:
      return fmt::format("{}: {} ist keine gewöhnliche Datei – nicht überschrieben.", pair.source,
                         pair.target);
    case Failure::NoSpace:
      return fmt::format("{}: kein Platz mehr auf dem USB-Stick – nicht kopiert.", pair.source);
    case Failure::ReadOnly:
      return fmt::format("{}: Der USB-Stick ist schreibgeschützt – nicht kopiert.", pair.source);
    case Failure::DeviceGone:
      return fmt::format("{}: USB-Stick entfernt oder nicht lesbar – nicht kopiert.", pair.source);
    default:
      return fmt::format("{}: nicht kopiert: {}", pair.source, failure_text(ec));
  }
}

// One run of the copy loop over its pairs. A file counts as copied only once it is on the
// device; a flush reports late, so each pair's error is kept in its place until the end.
class CopyRun {
 public:
  CopyRun(std::span<const CopyPair> pairs, const SourceDir& source, const ConfinedDir& target,
          bool hash)
      : pairs_(pairs), source_(source), target_(target), hash_(hash), errors_(pairs.size()) {
    resize_lists(pairs.size());
  }

  // Copies pair `i`; the error of a folder that cannot be made, which ends the list.
  std::expected<void, IoError> copy(std::size_t i);
  // The report of the first `reached` pairs, once all they wrote is on the device.
  CopyReport finish(std::size_t reached);

 private:
  const std::expected<ConfinedDir, IoError>& made(std::string_view folder);
  void write(std::size_t i, const ConfinedDir& dir, std::string_view name);

  // The report's lists, one entry for each of the first `n` pairs.
  void resize_lists(std::size_t n) {
    report_.written.resize(n);
    report_.source_sha256.resize(n);
    report_.source_size.resize(n);
  }
  // Where a flush tells each file's outcome.
  auto on_device() {
    return [this](std::size_t i, Copied copied) {
      report_.copied += 1;
      report_.bytes += copied.bytes;
      report_.written[i] = true;
      report_.source_sha256[i] = std::move(copied.sha256);
    };
  }
  auto not_on_device() {
    return [this](std::size_t i, const IoError& ec) {
      errors_[i] = write_failure(pairs_[i].source, ec);
    };
  }

  std::span<const CopyPair> pairs_;
  const SourceDir& source_;
  const ConfinedDir& target_;
  bool hash_;
  CopyReport report_;
  std::vector<std::string> errors_;
  Unflushed unflushed_;
  std::unique_ptr<Buffer> buf_;
  std::expected<ConfinedDir, IoError> made_ = std::unexpected(IoError{});
  std::string_view made_folder_;
};

std::expected<void, IoError> CopyRun::copy(std::size_t i) {
  const CopyPair& pair = pairs_[i];
  if (!safe_join(fs::path(), pair.source) || !safe_join(fs::path(), pair.target)) {
    errors_[i] = fmt::format("{}: unzulässiger Pfad", pair.source);
    return {};
  }
  const auto [folder, name] = split_target(pair.target);
  const std::expected<ConfinedDir, IoError>& dir = made(folder);
  // A folder that cannot be made ends the list; a link on its way fails this file only.
  if (!dir && !is_link_error(dir.error())) return std::unexpected(dir.error());
  if (dir) {
    write(i, *dir, name);
  } else {
    errors_[i] = link_error(target_, pair);
  }
  return {};
}

CopyReport CopyRun::finish(std::size_t reached) {
  unflushed_.flush(on_device(), not_on_device());
  resize_lists(reached);
  for (std::string& e : errors_) {
    if (!e.empty()) report_.errors.push_back(std::move(e));
  }
  return std::move(report_);
}

// The pairs of an album share its folder: it is made and opened once.
const std::expected<ConfinedDir, IoError>& CopyRun::made(std::string_view folder) {
  if (!made_ || made_folder_ != folder) {
    made_ = target_.make_dirs(folder);
    made_folder_ = folder;
  }
  return made_;
}

// Pair `i`'s source into `name` in `dir`: written, it waits for its flush; else its error.
void CopyRun::write(std::size_t i, const ConfinedDir& dir, std::string_view name) {
  const CopyPair& pair = pairs_[i];
  auto src = source_.open(pair.source);
  if (!src) {
    // The source is never read through a link either.
    errors_[i] = is_link_error(src.error())
                     ? fmt::format("{}: {}", pair.source,
                                   link_refusal(source_.link_in(pair.source), "nicht gelesen"))
                     : source_failure(pair, src.error());
    return;
  }
  report_.source_size[i] = static_cast<std::uint64_t>(src->st.st_size);
  if (!buf_) buf_ = std::make_unique<Buffer>();
  auto written = copy_one(*src, dir, name, *buf_, hash_);
  if (written) {
    unflushed_.add(i, std::move(*written));
    if (unflushed_.full()) unflushed_.flush_behind(on_device(), not_on_device());
  } else if (is_link_error(written.error().ec)) {
    errors_[i] = link_error(target_, pair);
  } else {
    errors_[i] = target_failure(pair, written.error());
  }
}

std::expected<CopyReport, IoError> copy_loop(std::span<const CopyPair> pairs,
                                             const SourceDir& source, const ConfinedDir& target,
                                             const std::atomic<bool>* cancel, bool plain_current,
                                             const CopyProgress& progress, bool hash) {
  if (pairs.empty()) return CopyReport{};
  CopyRun run(pairs, source, target, hash);
  const std::uint64_t total = pairs.size();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (cancel && cancel->load()) return run.finish(i);
    if (auto copied = run.copy(i); !copied) return std::unexpected(copied.error());
    if (progress) {
      const CopyPair& pair = pairs[i];
      progress(i + 1, total, plain_current ? pair.source : fmt::format("Kopiere {}", pair.source));
    }
  }
  return run.finish(pairs.size());
}

}  // namespace

std::expected<CopyReport, IoError> copy_files(std::span<const CopyPair> pairs,
                                              const ConfinedDir& source, const ConfinedDir& target,
                                              const std::atomic<bool>& cancel,
                                              const CopyProgress& progress, bool hash) {
  return copy_loop(pairs, SourceDir(source), target, &cancel, false, progress, hash);
}

std::expected<CopyReport, IoError> copy_listed_files(std::span<const CopyPair> pairs,
                                                     const ConfinedDir& source,
                                                     const ConfinedDir& target,
                                                     const CopyProgress& progress) {
  return copy_loop(pairs, SourceDir(source), target, nullptr, true, progress, true);
}

}  // namespace korvendal::fsops
