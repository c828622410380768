#pragma once
// The HTTP client of one Home Assistant call: a session of the HTTP road.
//
// One client serves the requests of one call and reuses its connection. Its requests follow
// no redirect: the login requests carry the password, and a redirect must not carry it
// anywhere else.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "homeassistant/options.hpp"

namespace korvendal::homeassistant {

class HttpClient {
 public:
  struct Response {
    long status = 0;
    std::string body;
  };
  struct Failure {
    // True when the status line had arrived and reading the body failed;
    // false when the request could not be sent or no response came.
    bool response_started = false;
    std::string text;  // the client's own error text
  };

  // Fails with the client's error text.
  static std::expected<HttpClient, std::string> create(const Options& options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // POST with the given content type; the whole reply is read.
  std::expected<Response, Failure> post(std::string_view url, std::string_view content_type,
                                        std::string_view body);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvendal::homeassistant
