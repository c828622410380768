#pragma once
// Regular expressions (PCRE2) in Unicode mode: \d is any decimal digit, \s any white space.
// Matching has match and depth limits so that a bad pattern cannot hang a caller; a limit hit
// counts as no match. Subjects that are not valid UTF-8 are matched too (invalid sequences
// never match). A compiled Regex is immutable and may be shared between threads.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::event {

class Regex {
 public:
  // A group of a match: its byte range in the subject, or absent when it took no part.
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  using Match = std::vector<std::optional<Group>>;  // [0] is the whole match

  // The compiler's message and offset on failure ("missing terminating ] … at offset 1").
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // The leftmost match at or after `start`, or nothing.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  bool is_match(std::string_view subject) const { return search(subject).has_value(); }

  struct Code;

 private:
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace korvendal::event
