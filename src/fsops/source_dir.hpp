#pragma once
// The folder the copy loops, the checks and the staging read from. Shared by the files of fsops
// only.
#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fsops/confined.hpp"
#include "fsops/errors.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

struct Source {
  util::Fd fd;
  struct stat st {};
};

// The folder the loops read from: held open, so that every source is opened in it without
// following a link, or the reason it could not be opened (each source then fails with it).
class SourceDir {
 public:
  explicit SourceDir(const ConfinedDir& dir) : dir_(&dir) {}
  explicit SourceDir(IoError error) : error_(error) {}

  std::expected<Source, IoError> open(std::string_view name) const {
    if (!dir_) return std::unexpected(error_);
    // O_NONBLOCK: a FIFO must not hold the copy; only regular files are read.
    auto fd = dir_->open_file(name, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    Source source{std::move(*fd), {}};
    if (::fstat(source.fd.get(), &source.st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(source.st.st_mode)) {
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(source.st.st_mode)) return std::unexpected(not_regular_error());
    return source;
  }

  // The link on the way to `name` (or `name` itself), for the text of a refused source.
  std::string link_in(std::string_view name) const {
    std::optional<std::string> link = dir_ ? dir_->first_link(name) : std::nullopt;
    return link.value_or(std::string(name));
  }

 private:
  const ConfinedDir* dir_ = nullptr;
  IoError error_;
};

}  // namespace korvendal::fsops
