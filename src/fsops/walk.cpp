// Walking a path component by component under stated rules.
#include "fsops/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW covers only the last component of a path, which is enough here because each openat()
// gets a single name.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Starts at 1 because an error code of value 0 reads as success when tested as a bool.
enum class Refusal { UnsafeOwner = 1, OnStick };

class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvendal.walk-rule"; }
  std::string message(int code) const override {
    return code == static_cast<int>(Refusal::OnStick)
               ? "Ordner auf einem Wechseldatenträger"
               : "Ordner gehört einem anderen Benutzer oder ist für andere beschreibbar";
  }
};

const std::error_category& refusal_category() {
  // Error categories compare by address, so refusal() and the two is_..._error() checks must go
  // through this single instance; a second one would make equal codes compare unequal.
  static const RefusalCategory category;
  return category;
}

IoError refusal(Refusal r) {
  return {static_cast<int>(r), refusal_category()};
}

std::unexpected<WalkError> fail(IoError code, std::string reason) {
  return std::unexpected(WalkError{code, std::move(reason), {}});
}

std::unexpected<WalkError> system_fail(int err) {
  const IoError code{err, std::system_category()};
  return fail(code, failure_text(code));
}

std::string ownerless_text(std::string_view type) {
  return fmt::format(
      "Er liegt auf einem Wechseldatenträger oder einem Dateisystem ohne Eigentümer ({}); dort "
      "scheint jede Datei root zu gehören.",
      type);
}

// A folder on the way may be replaced by whoever can write to its parent; a sticky folder
// lets only owners rename their entries. The folder itself must not be writable by others
// at all.
std::optional<std::string> unsafe(const struct stat& st, const std::string& shown, bool target) {
  // Ownership comes before the mode because an owner can change the mode at any time, so the bits
  // on a stranger's folder prove nothing.
  if (!owned_by_service(st)) {
    return target ? std::string("Er gehört einem anderen Benutzer.")
                  : fmt::format("{} gehört einem anderen Benutzer.", shown);
  }
  // Mode 0755 has neither write bit and passes. Mode 1777 has both: it is refused as the target
  // but passes on the way because of the sticky bit, while 0777 is refused in both places.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (target) return std::string("Er ist für Gruppe oder andere beschreibbar.");
  if ((st.st_mode & S_ISVTX) != 0) return std::nullopt;
  return fmt::format("{} ist für andere Benutzer beschreibbar.", shown);
}

// The caller's lookup replaces fstatfs() when it is set, even if it gives no answer. Without a
// magic no reason is returned.
std::optional<std::string> on_ownerless(int fd, const StickRule& rule) {
  std::optional<long> magic;
  if (rule.fs_magic) {
    magic = rule.fs_magic(fd);
  } else if (struct statfs sf{}; ::fstatfs(fd, &sf) == 0) {
    magic = static_cast<long>(sf.f_type);
  }
  if (!magic) return std::nullopt;
  if (auto type = ownerless_magic(*magic)) return ownerless_text(*type);
  return std::nullopt;
}

// The components of `rel`: empty ones and "." dropped; "..", NUL bytes refused.
std::expected<std::vector<std::string>, WalkError> components(std::string_view rel) {
  auto parts = path_components(rel);
  if (parts) return std::move(*parts);
  if (parts.error() == PathFault::NulByte) return system_fail(EINVAL);
  return fail(std::error_code(EINVAL, std::system_category()), "Der Pfad enthält „..“.");
}

// The rules of one folder reached: its owner and mode, its file system.
std::expected<void, WalkError> judge_step(int fd, const std::string& shown, bool target,
                                          const WalkRules& rules) {
  // The exemption for the target covers owner and mode only; the file system test below still
  // applies to it.
  if (rules.safe_owners && !(target && rules.safe_owners_on_the_way)) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_fail(errno);
    if (auto why = unsafe(st, shown, target)) return fail(refusal(Refusal::UnsafeOwner), *why);
  }
  if (rules.no_sticks) {
    if (auto why = on_ownerless(fd, *rules.no_sticks)) {
      return fail(refusal(Refusal::OnStick), *why);
    }
  }
  return {};
}

std::expected<util::Fd, WalkError> walk_parts(util::Fd start, std::string shown,
                                              const std::vector<std::string>& parts,
                                              const WalkRules& rules) {
  // Checked before the loop, so a path that is too deep leaves no folders made by mkdirat()
  // behind. Exactly max_depth parts still pass.
  if (parts.size() > rules.max_depth) {
    return fail(too_deep_error(), failure_text(too_deep_error()));
  }
  std::optional<MountSpot> start_spot;
  if (rules.same_mount) {
    auto spot = mount_spot(start.get());
    if (!spot) return system_fail(spot.error().value());
    start_spot = *spot;
  }
  util::Fd current = std::move(start);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A folder is judged before any name is looked up or made in it. For two parts the order is
    // start, first part, second part, the last one after the loop as the target.
    if (auto judged = judge_step(current.get(), shown, false, rules); !judged) {
      return std::unexpected(judged.error());
    }
    const std::string& name = parts[i];
    if (!shown.empty() && shown.back() != '/') shown += '/';
    shown += name;
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !rules.create) return system_fail(errno);
      // EEXIST means someone else made the entry since the look. The second fstatat() fetches what
      // is there now, and the link and folder tests below judge it like an entry found at once.
      if (::mkdirat(current.get(), name.c_str(), *rules.create) != 0 && errno != EEXIST) {
        return system_fail(errno);
      }
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return system_fail(errno);
      }
    }
    // Tested on the entry itself, since a failed openat() with both O_NOFOLLOW and O_DIRECTORY
    // does not reliably tell a link from a plain file.
    if (S_ISLNK(st.st_mode)) {
      return fail({ELOOP, std::system_category()}, fmt::format("{} ist ein Verweis.", shown));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail({ENOTDIR, std::system_category()}, fmt::format("{} ist kein Ordner.", shown));
    }
    util::Fd next(::openat(current.get(), name.c_str(), kDirFlags));
    if (!next) {
      // Swapped for a link since the look: still no way through it.
      if (errno == ELOOP || errno == ENOTDIR) {
        return fail({ELOOP, std::system_category()}, fmt::format("{} ist ein Verweis.", shown));
      }
      return system_fail(errno);
    }
    // Judged on what was opened: a mount that appeared since the look is seen here.
    if (start_spot) {
      auto other = on_other_mount(next.get(), *start_spot);
      if (!other) return system_fail(other.error().value());
      if (*other) {
        return std::unexpected(WalkError{
            other_mount_error(),
            fmt::format("{} ist der Einhängepunkt eines anderen Dateisystems.", shown), shown});
      }
    }
    current = std::move(next);
  }
  // With no parts the loop is skipped and the starting folder itself is judged as the target.
  if (auto judged = judge_step(current.get(), shown, true, rules); !judged) {
    return std::unexpected(judged.error());
  }
  return current;
}

// The roots are compared as text, so a folder below one is refused even when no stick is mounted
// there.
std::optional<WalkError> below_stick_root(const std::string& path, const StickRule& rule) {
  for (const std::string& root : rule.roots) {
    std::string_view r = root;
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    // The loop above turns "/x//" into "/x" but leaves "/" as it is. A root of "/" would hold
    // every absolute path and refuse them all, so it is skipped like an empty one.
    if (r.empty() || r == "/") continue;
    if (ConfinedDir::relative_below(fs::path(r), fs::path(path))) {
      return WalkError{refusal(Refusal::OnStick),
                       fmt::format("Er liegt unter {}, wo USB-Sticks eingebunden werden; er muss "
                                   "auf einem festen Datenträger liegen.",
                                   r),
                       {}};
    }
  }
  if (rule.mount_type) {
    if (auto type = rule.mount_type(path); type && is_ownerless_type(*type)) {
      return WalkError{refusal(Refusal::OnStick), ownerless_text(*type), {}};
    }
  }
  return std::nullopt;
}

}  // namespace

// Compares value and category together, so EPERM, which is also 1 on Linux, is not taken for this
// refusal.
bool is_unsafe_owner_error(const IoError& ec) {
  return ec == refusal(Refusal::UnsafeOwner);
}

bool is_on_stick_error(const IoError& ec) {
  return ec == refusal(Refusal::OnStick);
}

std::optional<std::string_view> ownerless_magic(long magic) {
  // Keeps the low 32 bits, so a magic that was sign-extended on its way into a long still matches
  // the unsigned constants.
  switch (static_cast<unsigned long>(magic) & 0xffffffffUL) {
    case 0x4d44UL:
      return "vfat";
    case 0x2011bab0UL:
      return "exfat";
    case 0x5346544eUL:
      return "ntfs";
    case 0x7366746eUL:
      return "ntfs3";
    case 0x65735546UL:
      return "fuse";
    default:
      return std::nullopt;
  }
}

// "fuse.sshfs" matches by its prefix while "fusectl" does not, because of the dot. Types and
// magics are separate lists, so a file system added to one needs its counterpart in the other.
bool is_ownerless_type(std::string_view type) {
  return type == "vfat" || type == "msdos" || type == "exfat" || type == "ntfs" ||
         type == "ntfs3" || type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

std::expected<util::Fd, WalkError> walk_folder(const fs::path& path, const WalkRules& rules) {
  if (path.empty()) return system_fail(ENOENT);
  auto parts = components(path.relative_path().native());
  if (!parts) return std::unexpected(parts.error());
  const bool absolute = path.is_absolute();
  if (rules.no_sticks) {
    std::error_code ec;
    // Made absolute and normalised only for the comparison with the stick roots; the walk itself
    // uses the parts of the path as given.
    const fs::path shown = (absolute ? path : fs::absolute(path, ec)).lexically_normal();
    if (auto why = below_stick_root(shown.string(), *rules.no_sticks)) {
      return std::unexpected(std::move(*why));
    }
  }
  util::Fd start(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start) return system_fail(errno);
  return walk_parts(std::move(start), absolute ? "/" : "", *parts, rules);
}

std::expected<util::Fd, WalkError> walk_folder_at(int from, std::string_view rel,
                                                  const WalkRules& rules) {
  // components() drops empty parts, so without this test "/a" would be walked as "a" below `from`.
  if (!rel.empty() && rel.front() == '/') return system_fail(EINVAL);
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  if (rules.no_sticks) {
    if (auto why = below_stick_root(std::string(rel), *rules.no_sticks)) {
      return std::unexpected(std::move(*why));
    }
  }
  // walk_parts() takes over the descriptor it is handed, so it gets a reopened one and `from`
  // stays with the caller.
  auto start = reopen(from);
  if (!start) return system_fail(start.error().value());
  return walk_parts(std::move(*start), "", *parts, rules);
}

bool owned_by_service(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

}  // namespace korvendal::fsops
