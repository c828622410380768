#pragma once
// Serving the site over TLS. The only header of the site that the service start
// includes; the HTTP library stays inside server.cpp.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "httpd/state.hpp"

namespace korvendal::httpd {

struct ServerConfig {
  std::string address = "0.0.0.0";   // IPv4 address to listen on
  std::uint16_t port = 8443;         // 0: any free port (tests)
  std::string cert_pem;              // certificate chain, PEM
  std::string key_pem;               // private key, PEM
  std::size_t body_limit = 1 << 20;  // larger request bodies are refused with 413
  // Bodies read without credentials (the first-run password): each at most
  // `open_body_limit`, all of them together at most `open_bodies_total`; beyond it 503.
  std::size_t open_body_limit = 8 << 10;
  std::size_t open_bodies_total = 64 << 10;
  // Connections held at once; beyond it a new one takes the slot of the longest idle.
  // A connection is busy, and keeps its slot, only while a complete request is worked on.
  std::size_t max_connections = 256;
  // Connections one client address may hold, those whose credentials passed before aside;
  // a further one takes the slot of that address's connection whose request waits for a
  // password check (the longest waiting), or of its longest idle one.
  std::size_t max_per_address = 8;
  // Beyond that share, new connections of the address (before their first request's check)
  // come in until the address holds this many of them: one whose head will show known
  // credentials is not pushed out by the guesses of its address while it sends it.
  std::size_t max_new_per_address = 32;
  // A connection that does not finish its TLS handshake, its request head (counted from
  // the head's first byte, or from the handshake for the first request) or its body in
  // time is closed; so is one that sends no new request for `idle_timeout`.
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds idle_timeout{120000};
};

// Where the service serves its site.
struct SiteListen {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8443;  // the stored port
  // Served while another program holds `port` (0 or `port` itself: none); `port` is tried
  // again every `retry_every` and, once it serves, the fallback is closed.
  std::uint16_t fallback = 8443;
  std::chrono::milliseconds retry_every = std::chrono::minutes(1);
};

// The site's part of the service start. Each port that comes to serve is announced on
// standard error ("korvendal: WebUI/Status auf https://{address}:{port}/ (selbstsigniert)")
// and in the log ("WebUI/HTTPS aktiv auf Port {}"), then opened in firewalld. A stored port
// that cannot be bound is said in the log and on standard error, at its first failure and
// then once an hour. Returns after the first attempt (its firewall step included); retries
// and the server go on as tasks of their own.
void start_site(boost::asio::any_io_executor executor, SiteListen listen, std::string cert_pem,
                std::string key_pem, std::shared_ptr<WebState> state);

}  // namespace korvendal::httpd
