#pragma once
// What a request of the road is made of and what comes back.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.hpp"

namespace korvendal::http {

struct Header {
  std::string name;
  std::string value;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

// Whether a request follows redirects. A followed redirect never takes credentials to another
// host, port or scheme; a request that carries a password in its body follows none at all.
enum class Redirects { Follow, None };

// One request, built anew for every try from these fields. Every request carries the
// User-Agent "Korvendal"; curl adds no other header of its own besides Host and Accept.
struct Request {
  std::string method = "GET";  // GET, PUT, DELETE, PROPFIND, MKCOL, POST, …
  std::string url;
  std::vector<Header> headers;
  std::optional<BasicAuth> auth;
  // The body (PUT: sent as is, without Content-Type unless given in `headers`). Absent: none.
  std::optional<std::string> body;
  // The schemes of the URL and of every redirect.
  Schemes schemes = Schemes::HttpOrHttps;
  Redirects redirects = Redirects::Follow;
  // The whole request, from the connection to the last byte, ends as a time-out after this.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string url;              // the URL that answered (after redirects)

  // The first header of that name (case-insensitive), its value trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// Receives the body piece by piece; returning false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;
// Called once with the final response head; returns the sink for the body, or an empty function
// to leave the body unread.
using HeadHandler = std::function<BodySink(const ResponseHead&)>;

// A handler that reads the whole body into `body`.
HeadHandler body_into(std::string& body);

}  // namespace korvendal::http
