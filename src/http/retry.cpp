/*
 * Holds the decisions of the retry rule as functions without state; counting the tries and capping
 * the server's pause are left to the caller.
 */
#include "http/retry.hpp"

#include <algorithm>
#include <string_view>

namespace korvendal::http {

bool is_retryable_error(const Error& error) {
  // A time-out while reading the body has kind Body and so is not retryable, although its failure
  // is in the list below.
  if (error.kind != Error::Kind::Request) return false;
  switch (error.failure) {
    case Failure::Resolve:
    case Failure::Connect:
    case Failure::Tls:
    case Failure::Certificate:
    case Failure::Timeout:
    case Failure::Interrupted:
      return true;
    default:
      return false;
  }
}

bool is_retry_status(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

std::chrono::milliseconds retry_backoff(std::uint32_t n) {
  // Clamping n before the shift keeps a large n from shifting past the type's width. n = 3 gives
  // 4000 ms; n = 6 gives 32000 ms, which the next line cuts to 30000.
  const std::uint32_t shift = std::min<std::uint32_t>(n, 6);
  return std::min(std::chrono::milliseconds(500LL << shift), std::chrono::milliseconds(30'000));
}

std::optional<std::uint64_t> retry_after(const ResponseHead& head) {
  const auto value = head.header("retry-after");
  if (!value) return std::nullopt;
  // The header must be visible ASCII and tabs only; the stored value is already trimmed.
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return std::nullopt;
  }
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Only one plus is dropped, so "++3" fails at the digit check.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a small pause.
    if (seconds > (UINT64_MAX - d) / 10) return std::nullopt;
    seconds = seconds * 10 + d;
  }
  return seconds;
}

}  // namespace korvendal::http
