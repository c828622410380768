#pragma once
// An address as the road sends to it. libcurl's own URL parser reads it once (no scheme
// guessed, no space allowed), a server name outside ASCII is turned into its ASCII form by
// the same rule wherever the program runs (the locale does not matter), and the request is
// handed the very parse the address was judged by. Each client offers "this configured address
// as I will use it" on top of it; the configuration's judge calls those, so an address is
// stored only when its client can send to it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct Curl_URL;

namespace korvendal::http {

enum class Schemes { HttpOrHttps, HttpsOnly };

enum class AddressFault {
  Padding,     // white space at the start or at the end
  Blank,       // a space or a control character inside
  Scheme,      // no scheme, or one that is not allowed
  NoHost,      // no server named
  Host,        // a server name that cannot be used (bad characters, a bad international name)
  Port,        // a port outside 1–65535
  Query,       // a base address with a query ("?…"): the requests' paths would land inside it
  Fragment,    // a base address with a fragment ("#…"): the requests' paths would be dropped
  Escape,      // a "%" not followed by two hexadecimal digits: sent raw, it names nothing
  Unreadable,  // anything else the parser refuses
};

struct AddressError {
  AddressFault fault = AddressFault::Unreadable;
  Schemes allowed = Schemes::HttpOrHttps;
  std::string scheme;  // Scheme: the one the address names, when it names one (lower case)

  // The rule the address breaks, as a refusal names it: "erlaubt sind die Ports 1 bis 65535".
  std::string words() const;
};

class Address {
 public:
  // The server name as the request names it (in its ASCII form).
  const std::string& host() const { return host_; }

  // A copy of the parse for one transfer (the road's; the caller owns it).
  Curl_URL* parse_for_transfer() const;

 private:
  friend std::expected<Address, AddressError> parse_address(std::string_view, Schemes);
  std::shared_ptr<Curl_URL> parsed_;
  std::string host_;
};

std::expected<Address, AddressError> parse_address(std::string_view text, Schemes allowed);

// A configured address that request URLs are built on ("{base}/…"): white space around it
// refused, every trailing "/" removed, then judged as the root "{base}/" they all extend, so
// that "https://" never becomes "https:/…", a URL whose host is its first path segment. A query
// or a fragment is refused (what the requests add would land inside it, or be dropped), and so
// is a percent escape that does not decode. The base without its trailing "/".
std::expected<std::string, AddressError> parse_base_address(std::string_view text, Schemes allowed);

}  // namespace korvendal::http
