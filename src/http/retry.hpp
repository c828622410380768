#pragma once
// The retry rule of the requests that follow it: transport errors before the response head
// (time-out, connect, send) and the statuses 429, 502, 503 and 504 share one counter of at
// most 4 retries; the pauses are 0.5/1/2/4 s, or for the four statuses the server's
// retry-after in whole seconds (capped by the caller's limit).
#include <chrono>
#include <cstdint>
#include <optional>

#include "http/error.hpp"
#include "http/message.hpp"

namespace korvendal::http {

inline constexpr std::uint32_t kMaxRetries = 4;

// True for a failure before the response head that another try may get past: name resolution,
// connection and TLS set-up, a time-out, a connection that broke off.
bool is_retryable_error(const Error& error);
// True for 429, 502, 503 and 504.
bool is_retry_status(int status);
// min(500 ms × 2^min(n, 6), 30 s).
std::chrono::milliseconds retry_backoff(std::uint32_t n);
// The whole seconds of a retry-after header ("3", " +3 "), uncapped; nothing when absent or not
// such a number (a date, "3.5", "-3", an overflow).
std::optional<std::uint64_t> retry_after(const ResponseHead& head);

}  // namespace korvendal::http
