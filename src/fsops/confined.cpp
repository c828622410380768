// Walking below a folder's descriptor without following links.
#include "fsops/confined.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "fsops/walk.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

using Parts = std::vector<std::string>;

// The components of a relative path; a leading "/" is refused too.
std::expected<Parts, IoError> components(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto parts = path_components(rel);
  if (!parts) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return std::move(*parts);
}

// The folder `name` in `dirfd`, not through a link.
std::expected<util::Fd, IoError> open_folder_at(int dirfd, const char* name) {
  util::Fd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Below a held folder the walk takes no depth cap: it holds one descriptor at a time.
WalkRules below_rules(std::optional<mode_t> create = std::nullopt) {
  WalkRules rules;
  rules.create = create;
  rules.max_depth = std::numeric_limits<std::size_t>::max();
  return rules;
}

// The folder reached by the first `count` parts from `start`; each missing one is made
// first when `create` is set.
std::expected<util::Fd, IoError> walk(int start, const Parts& parts, std::size_t count,
                                      bool create) {
  std::string rel;
  for (std::size_t i = 0; i < count; ++i) {
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  auto fd =
      walk_folder_at(start, rel, below_rules(create ? std::optional<mode_t>(0777) : std::nullopt));
  if (!fd) return std::unexpected(fd.error().code);
  return std::move(*fd);
}

// The parent folder of the last part, and that part's name. A name directly in the held
// folder is reached from its descriptor as it is: no step to walk, nothing to open.
struct Leaf {
  util::Fd walked;  // the parent when it had to be walked to
  int start = -1;
  std::string name;
  int parent() const { return walked ? walked.get() : start; }
};

std::expected<Leaf, IoError> leaf_of(int start, std::string_view rel) {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (parts->size() == 1) return Leaf{util::Fd(), start, std::move(parts->back())};
  auto parent = walk(start, *parts, parts->size() - 1, false);
  if (!parent) return std::unexpected(parent.error());
  return Leaf{std::move(*parent), start, std::move(parts->back())};
}

// Removes dirfd/name and, for a real folder, everything below it; links are removed as
// links. An entry that vanished meanwhile is no error. `depth` is the level of dirfd/name
// below where the walk began.
std::error_code remove_tree_at(int dirfd, const char* name, std::size_t depth) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::error_code{} : last_error();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  TreeWalk walk;
  walk.entry = [](const TreeEntry& e) -> std::expected<Visit, IoError> {
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) {
      if (::unlinkat(e.folder, e.name, 0) == 0 || errno == ENOENT) return Visit::Pass;
      if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
    }
    auto st = e.stat();
    if (!st) {
      if (st.error() == std::errc::no_such_file_or_directory) return Visit::Pass;
      return std::unexpected(st.error());
    }
    if (S_ISDIR((*st)->st_mode)) return Visit::Enter;
    if (::unlinkat(e.folder, e.name, 0) != 0 && errno != ENOENT) {
      return std::unexpected(last_error());
    }
    return Visit::Pass;
  };
  walk.leave = [](const TreeEntry& e) -> std::expected<void, IoError> {
    if (::unlinkat(e.folder, e.name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(last_error());
    }
    return {};
  };
  if (auto walked = walk_tree(open_folder_at(dirfd, name), walk, depth); !walked) {
    return walked.error() == std::errc::no_such_file_or_directory ? std::error_code{}
                                                                  : walked.error();
  }
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  return {};
}

// Bytes of the regular files below `folder`, whose level is `depth`.
std::expected<std::uint64_t, IoError> tree_size_of(std::expected<util::Fd, IoError> folder,
                                                   std::size_t depth) {
  std::uint64_t sum = 0;
  TreeWalk walk;
  walk.entry = [&](const TreeEntry& e) -> std::expected<Visit, IoError> {
    auto st = e.stat();
    if (!st) return std::unexpected(st.error());
    if (S_ISREG((*st)->st_mode)) sum += static_cast<std::uint64_t>((*st)->st_size);
    return S_ISDIR((*st)->st_mode) ? Visit::Enter : Visit::Pass;
  };
  if (auto walked = walk_tree(std::move(folder), walk, depth); !walked) {
    return std::unexpected(walked.error());
  }
  return sum;
}

// Errors of the walks' own making, with German texts.
class WalkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvendal.walk"; }
  std::string message(int) const override {
    return fmt::format("Ordner zu tief verschachtelt (mehr als {} Ebenen)", kMaxTreeDepth);
  }
};

const std::error_category& walk_category() {
  static const WalkCategory category;
  return category;
}

}  // namespace

std::expected<std::vector<std::string>, PathFault> path_components(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(PathFault::NulByte);
  std::vector<std::string> parts;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(PathFault::DotDot);
    parts.emplace_back(part);
  }
  return parts;
}

bool is_link_error(const IoError& ec) {
  return ec == std::errc::too_many_symbolic_link_levels;
}

IoError too_deep_error() {
  return {1, walk_category()};
}

bool is_too_deep_error(const IoError& ec) {
  return ec == too_deep_error();
}

std::string link_refusal(std::string_view link, std::string_view consequence) {
  return fmt::format("{} ist ein Verweis – {}.", link, consequence);
}

std::string open_below_failure(const fs::path& top, const fs::path& path, const IoError& ec,
                               std::string_view consequence) {
  // A path that reaches `top` only when links are followed (its real path was judged to
  // lie on the stick, its own text does not) leads through a link outside the stick.
  if (ec == std::errc::cross_device_link) return link_refusal(path.string(), consequence);
  if (!is_link_error(ec)) return failure_text(ec);
  std::optional<std::string> link;
  if (auto folder = ConfinedDir::open(top)) {
    if (auto rel = ConfinedDir::relative_below(top, path)) link = folder->first_link(*rel);
  }
  return link_refusal(link.value_or(path.string()), consequence);
}

std::expected<ConfinedDir, IoError> ConfinedDir::open(const fs::path& top) {
  if (top.native().find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return ConfinedDir(util::Fd(fd));
}

std::expected<ConfinedDir, IoError> ConfinedDir::adopt(util::Fd folder) {
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return ConfinedDir(std::move(folder));
}

std::optional<std::string> ConfinedDir::relative_below(const fs::path& top, const fs::path& path) {
  if (top.native().find('\0') != std::string::npos ||
      path.native().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  auto parts_of = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.lexically_normal()) {
      if (!c.empty() && c != ".") out.push_back(c.string());
    }
    return out;
  };
  const auto t = parts_of(top);
  const auto p = parts_of(path);
  if (p.size() < t.size() || !std::equal(t.begin(), t.end(), p.begin())) return std::nullopt;
  std::string rel;
  for (std::size_t i = t.size(); i < p.size(); ++i) {
    if (p[i] == ".." || p[i] == "/") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += p[i];
  }
  return rel;
}

std::expected<ConfinedDir, IoError> ConfinedDir::open_below(const fs::path& top,
                                                            const fs::path& path) {
  const auto rel = relative_below(top, path);
  if (!rel) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  auto root = open(top);
  if (!root) return root;
  return root->dir(*rel);
}

std::expected<ConfinedDir, IoError> ConfinedDir::open_no_follow(const fs::path& path,
                                                                std::optional<mode_t> create_mode) {
  auto fd = walk_folder(path, below_rules(create_mode));
  if (!fd) return std::unexpected(fd.error().code);
  return ConfinedDir(std::move(*fd));
}

std::expected<ConfinedDir, IoError> ConfinedDir::dir(std::string_view rel) const {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  auto fd = walk(fd_.get(), *parts, parts->size(), false);
  if (!fd) return std::unexpected(fd.error());
  return ConfinedDir(std::move(*fd));
}

std::expected<ConfinedDir, IoError> ConfinedDir::make_dirs(std::string_view rel) const {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  auto fd = walk(fd_.get(), *parts, parts->size(), true);
  if (!fd) return std::unexpected(fd.error());
  return ConfinedDir(std::move(*fd));
}

std::expected<util::Fd, IoError> ConfinedDir::open_file(std::string_view rel, int flags,
                                                        mode_t mode) const {
  auto leaf = leaf_of(fd_.get(), rel);
  if (!leaf) return std::unexpected(leaf.error());
  const int fd = ::openat(leaf->parent(), leaf->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return util::Fd(fd);
  const int err = errno;
  if (err == ENOTDIR && is_link_at(leaf->parent(), leaf->name.c_str())) {
    return std::unexpected(error_of(ELOOP));
  }
  return std::unexpected(error_of(err));
}

std::expected<struct stat, IoError> ConfinedDir::lstat(std::string_view rel) const {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  struct stat st {};
  if (parts->empty()) {
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_error());
    return st;
  }
  auto leaf = leaf_of(fd_.get(), rel);
  if (!leaf) return std::unexpected(leaf.error());
  if (::fstatat(leaf->parent(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return st;
}

std::expected<void, IoError> ConfinedDir::remove(std::string_view rel) const {
  auto leaf = leaf_of(fd_.get(), rel);
  if (!leaf) return std::unexpected(leaf.error());
  if (::unlinkat(leaf->parent(), leaf->name.c_str(), 0) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<bool, IoError> ConfinedDir::remove_all(std::string_view rel) const {
  auto leaf = leaf_of(fd_.get(), rel);
  if (!leaf) return std::unexpected(leaf.error());
  struct stat st {};
  if (::fstatat(leaf->parent(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
  }
  if (auto ec = remove_tree_at(leaf->parent(), leaf->name.c_str(), 1); ec) {
    return std::unexpected(ec);
  }
  return true;
}

std::expected<std::uint64_t, IoError> ConfinedDir::tree_size(std::string_view rel) const {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return tree_size_of(reopen(fd_.get()), 0);
  auto leaf = leaf_of(fd_.get(), rel);
  if (!leaf) return std::unexpected(leaf.error());
  struct stat st {};
  if (::fstatat(leaf->parent(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  return tree_size_of(open_folder_at(leaf->parent(), leaf->name.c_str()), 1);
}

std::optional<std::string> ConfinedDir::first_link(std::string_view rel) const {
  auto parts = components(rel);
  if (!parts) return std::nullopt;
  // The first prefix the walk refuses as a link ends in that link.
  std::string prefix;
  for (const std::string& part : *parts) {
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    auto reached = walk_folder_at(fd_.get(), prefix, below_rules());
    if (reached) continue;
    if (is_link_error(reached.error().code)) return prefix;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvendal::fsops
