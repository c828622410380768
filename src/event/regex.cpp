// Wraps the 8-bit PCRE2 library: compile pairs a compiled pattern with its match limits, and
// search runs it and turns the raw offsets into optional groups. Both handles sit in one Code,
// which copies of a Regex share and which frees them with the last copy. The width macro must be
// defined before pcre2.h is included, since it selects the functions behind the plain names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "event/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

namespace korvendal::event {

namespace {

// Generous for names and paths, small enough that a pathological pattern ends quickly.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Either pointer may still be null when compile gives up halfway.
  ~Code() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code->code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, sizeof buf);
    return std::unexpected(
        fmt::format("{} at offset {}", reinterpret_cast<const char*>(buf), offset));
  }
  code->context = pcre2_match_context_create(nullptr);
  if (code->context == nullptr) return std::unexpected(std::string("out of memory"));
  pcre2_set_match_limit(code->context, kMatchLimit);
  pcre2_set_depth_limit(code->context, kDepthLimit);
  return Regex(std::move(code));
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  // A start equal to the size is allowed: an empty match can still be found at the end.
  if (start > subject.size()) return std::nullopt;
  // Each search has match data of its own, so the shared pattern is only read.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, 0, data.get(), code_->context);
  if (rc <= 0) return std::nullopt;  // no match, a limit reached, or another match error
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  const uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match m(pairs);
  // For (a)|(b) on "b" there are three entries: [1] stays absent and [2] is 0 to 1. Offsets count
  // from the beginning of the subject, not from `start`.
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m[i] = Group{ov[2 * i], ov[2 * i + 1]};
  }
  return m;
}

}  // namespace korvendal::event
