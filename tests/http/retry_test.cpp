// The retry rule's pieces: the back-off, the server's retry-after, and which failures and
// statuses are tried again.
#include "http/retry.hpp"

#include <gtest/gtest.h>

namespace korvendal::http {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(RetryRule, BackoffDoublesUpToThirtySeconds) {
  const std::vector<std::pair<std::uint32_t, ms>> cases = {
      {0, 500ms},   {1, 1000ms},  {2, 2000ms},  {3, 4000ms},          {4, 8000ms},
      {5, 16000ms}, {6, 30000ms}, {7, 30000ms}, {UINT32_MAX, 30000ms}};
  for (const auto& [n, d] : cases) EXPECT_EQ(retry_backoff(n), d) << n;
}

TEST(RetryRule, RetryAfterReadsWholeSecondsOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"3", 3},
      {" +3 ", 3},
      {"\t7\t", 7},
      {"+7", 7},
      {"0", 0},
      {"120", 120},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"3.5", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"3 s", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"3\xC3\xA4", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    head.status = 429;
    if (c.value) head.headers.push_back({"Retry-After", *c.value});
    EXPECT_EQ(retry_after(head), c.seconds) << c.value.value_or("(none)");
  }
}

// Only a failure before the head that another try may get past is tried again; what cannot be
// built, what a redirect broke and what happened to the body are final.
TEST(RetryRule, WhatIsTriedAgain) {
  using Kind = Error::Kind;
  struct Case {
    Kind kind;
    Failure failure;
    bool retried;
  };
  const Case cases[] = {
      {Kind::Request, Failure::Resolve, true},
      {Kind::Request, Failure::Connect, true},
      {Kind::Request, Failure::Tls, true},
      {Kind::Request, Failure::Certificate, true},
      {Kind::Request, Failure::Timeout, true},
      {Kind::Request, Failure::Interrupted, true},
      {Kind::Request, Failure::Other, false},
      {Kind::Request, Failure::OutOfMemory, false},
      {Kind::Builder, Failure::BadAddress, false},
      {Kind::Redirect, Failure::TooManyRedirects, false},
      {Kind::Body, Failure::Interrupted, false},
      {Kind::Body, Failure::Timeout, false},
      {Kind::Decode, Failure::Decode, false},
  };
  for (const Case& c : cases) {
    Error e;
    e.kind = c.kind;
    e.failure = c.failure;
    EXPECT_EQ(is_retryable_error(e), c.retried)
        << static_cast<int>(c.kind) << "/" << static_cast<int>(c.failure);
  }
  for (int status : {429, 502, 503, 504}) EXPECT_TRUE(is_retry_status(status)) << status;
  for (int status : {200, 301, 400, 401, 404, 500, 501, 505}) {
    EXPECT_FALSE(is_retry_status(status)) << status;
  }
}

}  // namespace
}  // namespace korvendal::http
