// The walks' own errors and the texts that name what a walk left: a link, a mount point.
#include <fmt/format.h>

#include "fsops/confined.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

enum class WalkFault { TooDeep = 1, OtherMount };

// Errors of the walks' own making, with German texts.
class WalkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvendal.walk"; }
  std::string message(int code) const override {
    if (code == static_cast<int>(WalkFault::OtherMount)) {
      return "Einhängepunkt eines anderen Dateisystems";
    }
    return fmt::format("Ordner zu tief verschachtelt (mehr als {} Ebenen)", kMaxTreeDepth);
  }
};

const std::error_category& walk_category() {
  static const WalkCategory category;
  return category;
}

}  // namespace

bool is_link_error(const IoError& ec) {
  return ec == std::errc::too_many_symbolic_link_levels;
}

IoError too_deep_error() {
  return {static_cast<int>(WalkFault::TooDeep), walk_category()};
}

bool is_too_deep_error(const IoError& ec) {
  return ec == too_deep_error();
}

IoError other_mount_error() {
  return {static_cast<int>(WalkFault::OtherMount), walk_category()};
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

}  // namespace korvendal::fsops
