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

// A removal keeps its first failure; the rest of the tree goes all the same.
void note_failure(TreeRemoval& out, const IoError& ec) {
  if (!out.error) out.error = ec;
}

// A folder that kept something below it cannot go: that is no failure of its own.
bool kept_below(const TreeRemoval& out) {
  return !out.mount_points.empty() || out.error.has_value();
}

// Removes the emptied folder dirfd/name; true when it went.
bool remove_emptied_folder(int dirfd, const char* name, TreeRemoval& out) {
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) {
    ++out.removed;
    return true;
  }
  if (errno != ENOENT && !((errno == ENOTEMPTY || errno == EEXIST) && kept_below(out))) {
    note_failure(out, last_error());
  }
  return false;
}

// A removal under way below the folder it began at: where that folder lies, its path in the
// texts of mount points, and what went so far.
struct Removing {
  const MountSpot& spot;
  const std::string& shown;
  TreeRemoval& out;
  std::string below(std::string_view path) const { return shown + "/" + std::string(path); }
};

// A file that will not go because something is mounted on it (a bind mount of a file).
void unlink_failed(const Removing& r, const TreeEntry& e, const IoError& ec) {
  if (ec == std::errc::device_or_resource_busy) {
    if (auto on = on_other_mount(e.folder, e.name, r.spot); on && *on) {
      r.out.mount_points.push_back(r.below(e.path));
      return;
    }
  }
  note_failure(r.out, ec);
}

// What is no folder goes at once; a folder is entered.
std::expected<Visit, IoError> remove_entry(const Removing& r, const TreeEntry& e) {
  if (e.type != DT_DIR && e.type != DT_UNKNOWN) {
    if (::unlinkat(e.folder, e.name, 0) == 0) {
      ++r.out.removed;
      return Visit::Pass;
    }
    if (errno == ENOENT) return Visit::Pass;
    if (errno != EISDIR && errno != EPERM) {
      unlink_failed(r, e, last_error());
      return Visit::Pass;
    }
  }
  auto st = e.stat();
  if (!st) {
    if (st.error() != std::errc::no_such_file_or_directory) note_failure(r.out, st.error());
    return Visit::Pass;
  }
  if (S_ISDIR((*st)->st_mode)) return Visit::Enter;
  if (::unlinkat(e.folder, e.name, 0) == 0) {
    ++r.out.removed;
  } else if (errno != ENOENT) {
    unlink_failed(r, e, last_error());
  }
  return Visit::Pass;
}

// The walk that removes everything below the folder on its mount.
TreeWalk removal_walk(const Removing& r) {
  TreeWalk walk;
  walk.entry = [&r](const TreeEntry& e) { return remove_entry(r, e); };
  walk.leave = [&r](const TreeEntry& e) -> std::expected<void, IoError> {
    remove_emptied_folder(e.folder, e.name, r.out);
    return {};
  };
  walk.skipped = [&r](const TreeEntry& e, Skip why,
                      const IoError& ec) -> std::expected<void, IoError> {
    if (why == Skip::OtherMount) {
      r.out.mount_points.push_back(r.below(e.path));
    } else {
      note_failure(r.out, ec);
    }
    return {};
  };
  return walk;
}

// A file or link where the removal began goes as it is.
void remove_file_at(int dirfd, const char* name, TreeRemoval& out) {
  if (::unlinkat(dirfd, name, 0) == 0) {
    out.gone = true;
    ++out.removed;
  } else if (errno != ENOENT) {
    note_failure(out, last_error());
  }
}

// Empties the folder dirfd/name, whose level is `depth`, then removes it.
void remove_folder_at(int dirfd, const char* name, std::size_t depth, const Removing& r) {
  const TreeWalk walk = removal_walk(r);
  if (auto walked = walk_tree(open_folder_at(dirfd, name), walk, depth); !walked) {
    if (walked.error() != std::errc::no_such_file_or_directory) note_failure(r.out, walked.error());
    return;
  }
  if (remove_emptied_folder(dirfd, name, r.out)) r.out.gone = true;
}

// Removes dirfd/name and, for a real folder, everything below it on its mount; links are
// removed as links. An entry that vanished meanwhile is no error. `depth` is the level of
// dirfd/name below where the walk began, `shown` its path in the texts of mount points.
void remove_tree_at(int dirfd, const char* name, std::size_t depth, const std::string& shown,
                    TreeRemoval& out) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note_failure(out, last_error());
    return;
  }
  out.found = true;
  auto spot = mount_spot(dirfd);
  if (!spot) return note_failure(out, spot.error());
  auto other = on_other_mount(dirfd, name, *spot);
  if (!other) {
    if (other.error() != std::errc::no_such_file_or_directory) note_failure(out, other.error());
    return;
  }
  if (*other) {
    out.mount_points.push_back(shown);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return remove_file_at(dirfd, name, out);
  remove_folder_at(dirfd, name, depth, Removing{*spot, shown, out});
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

std::optional<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  auto parts = path_components(relative);
  if (!parts) return std::nullopt;
  fs::path out = root;
  for (const std::string& part : *parts) out /= part;
  return out;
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

std::string mount_point_refusal(std::string_view path, std::string_view consequence) {
  return fmt::format("„{}“ ist der Einhängepunkt eines anderen Dateisystems – {}.", path,
                     consequence);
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

TreeRemoval ConfinedDir::remove_tree(std::string_view rel) const {
  TreeRemoval out;
  auto parts = components(rel);
  if (!parts) {
    out.error = parts.error();
    return out;
  }
  std::string shown;
  for (const std::string& part : *parts) shown += (shown.empty() ? "" : "/") + part;
  // Nor is another mount reached on the way to the entry.
  if (parts->size() > 1) {
    if (auto mount = first_mount_point(shown.substr(0, shown.size() - parts->back().size() - 1))) {
      out.found = true;
      out.mount_points.push_back(std::move(*mount));
      return out;
    }
  }
  auto leaf = leaf_of(fd_.get(), rel);
  if (!leaf) {
    if (leaf.error() != std::errc::no_such_file_or_directory) out.error = leaf.error();
    return out;
  }
  remove_tree_at(leaf->parent(), leaf->name.c_str(), 1, shown, out);
  return out;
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
  // What another mount holds lies on no file system of this folder's.
  auto spot = mount_spot(fd_.get());
  if (!spot) return std::unexpected(spot.error());
  auto other = on_other_mount(leaf->parent(), leaf->name.c_str(), *spot);
  if (!other) return std::unexpected(other.error());
  if (*other) return 0;
  return tree_size_of(open_folder_at(leaf->parent(), leaf->name.c_str()), 1);
}

std::optional<std::string> ConfinedDir::first_mount_point(std::string_view rel) const {
  auto parts = components(rel);
  if (!parts) return std::nullopt;
  auto spot = mount_spot(fd_.get());
  if (!spot) return std::nullopt;
  auto current = reopen(fd_.get());
  if (!current) return std::nullopt;
  util::Fd at = std::move(*current);
  std::string prefix;
  for (const std::string& part : *parts) {
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    auto other = on_other_mount(at.get(), part.c_str(), *spot);
    if (!other) return std::nullopt;
    if (*other) return prefix;
    auto next = open_folder_at(at.get(), part.c_str());
    if (!next) return std::nullopt;
    at = std::move(*next);
  }
  return std::nullopt;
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
