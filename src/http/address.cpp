/*
 * Judges an address with libcurl's parser and keeps that parse for the transfer. parse_address
 * goes from plain text checks through the parse to scheme, host and port, and the first rule
 * broken decides the AddressError. A host outside ASCII is converted by ICU and written back into
 * the parse, so the stored name and the transfer's agree. parse_base_address runs the same checks
 * on a base without its trailing slashes, then adds its own for query, fragment and percent
 * escapes.
 */
#include "http/address.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <optional>

#include "util/unicode.hpp"

namespace korvendal::http {

namespace {

std::unexpected<AddressError> fault(AddressFault f, Schemes allowed) {
  return std::unexpected(AddressError{f, allowed, {}});
}

AddressFault fault_of(CURLUcode rc) {
  switch (rc) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_UNSUPPORTED_SCHEME:
    case CURLUE_NO_SCHEME:
      return AddressFault::Scheme;
    case CURLUE_NO_HOST:
      return AddressFault::NoHost;
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
      return AddressFault::Host;
    case CURLUE_BAD_PORT_NUMBER:
      return AddressFault::Port;
    default:
      return AddressFault::Unreadable;
  }
}

// With flags 0 libcurl adds no default, so a URL without a port gives nothing here instead of 443.
// The string belongs to libcurl and is copied before it is freed.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The international name `host` in ASCII (UTS #46, non-transitional), or nothing when it has
// no valid ASCII form.
std::optional<std::string> ascii_host(const std::string& host) {
  // Made on first use and kept for the life of the program; if opening fails, every later
  // international name is refused too.
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    return U_FAILURE(err) ? nullptr : made;
  }();
  if (idna == nullptr) return std::nullopt;
  // Room for the growth into ASCII: "bücher.de" has 10 bytes, so the buffer gets 104, and the
  // result "xn--bcher-kva.de" takes 16. A result too long for it sets err and is refused below.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &err);
  // ICU reports an invalid name in info.errors while err still says success, so both are checked.
  if (U_FAILURE(err) || info.errors != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What a base address holds that no request built on it can keep: a query or a fragment, the
// first of them as written, or a percent escape that does not decode.
std::optional<AddressFault> base_fault(std::string_view text) {
  if (const auto at = text.find_first_of("?#"); at != std::string_view::npos) {
    return text[at] == '?' ? AddressFault::Query : AddressFault::Fragment;
  }
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    // In "a%2" the sign is at 1 and 1 + 2 reaches the size 3, so it is refused before reading past
    // the end; "a%20" passes.
    if (at + 2 >= text.size() || !is_hex(text[at + 1]) || !is_hex(text[at + 2])) {
      return AddressFault::Escape;
    }
  }
  return std::nullopt;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string AddressError::words() const {
  switch (fault) {
    case AddressFault::Padding:
      return "Leerzeichen am Anfang oder am Ende sind nicht erlaubt";
    case AddressFault::Blank:
      return "Leer- und Steuerzeichen sind in einer Adresse nicht erlaubt";
    case AddressFault::Scheme:
      return allowed == Schemes::HttpsOnly ? "erlaubt sind nur Adressen mit https://"
                                           : "erlaubt sind Adressen mit http:// oder https://";
    case AddressFault::NoHost:
      return "die Adresse nennt keinen Server";
    case AddressFault::Host:
      return "der Servername ist ungültig";
    case AddressFault::Port:
      return "erlaubt sind die Ports 1 bis 65535";
    case AddressFault::Query:
      return "ein Abfrageteil („?…“) ist in der Adresse nicht erlaubt";
    case AddressFault::Fragment:
      return "ein Sprungziel („#…“) ist in der Adresse nicht erlaubt";
    case AddressFault::Escape:
      return "ein „%“ ist in einer Adresse nur mit zwei Hexadezimalziffern erlaubt (wie %20)";
    case AddressFault::Unreadable:
      break;
  }
  return "die Adresse ist nicht lesbar";
}

Curl_URL* Address::parse_for_transfer() const {
  // Copies of an Address share one parse, so each transfer gets its own duplicate to change and
  // free. The result is null when libcurl has no memory.
  return curl_url_dup(parsed_.get());
}

std::expected<Address, AddressError> parse_address(std::string_view text, Schemes allowed) {
  // Checked before the next test, which would report the same outer space as Blank.
  if (util::trim(text).size() != text.size()) return fault(AddressFault::Padding, allowed);
  // libcurl takes a control character in some places; a request never should.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes of UTF-8 letters are negative; without the cast they would
        // count as control characters.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
      })) {
    return fault(AddressFault::Blank, allowed);
  }
  std::shared_ptr<CURLU> u(curl_url(), curl_url_cleanup);
  if (!u) return fault(AddressFault::Unreadable, allowed);
  const std::string owned(text);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0);
      rc != CURLUE_OK) {
    return fault(fault_of(rc), allowed);
  }
  const std::string scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  const bool scheme_ok = scheme == "https" || (scheme == "http" && allowed == Schemes::HttpOrHttps);
  // Reached by other schemes libcurl may know, such as ftp, and by http under HttpsOnly; a scheme
  // it does not know already failed above, without its name in the error.
  if (!scheme_ok) return std::unexpected(AddressError{AddressFault::Scheme, allowed, scheme});
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fault(AddressFault::NoHost, allowed);
  if (!is_ascii(*host)) {
    auto ascii = ascii_host(*host);
    if (!ascii || curl_url_set(u.get(), CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK) {
      return fault(AddressFault::Host, allowed);
    }
    host = std::move(ascii);
  }
  // libcurl reads port 0 as a port; no server answers on it.
  if (auto port = part(u.get(), CURLUPART_PORT); port && *port == "0") {
    return fault(AddressFault::Port, allowed);
  }
  Address a;
  a.host_ = std::move(*host);
  a.parsed_ = std::move(u);
  return a;
}

std::expected<std::string, AddressError> parse_base_address(std::string_view text,
                                                            Schemes allowed) {
  if (util::trim(text).size() != text.size()) return fault(AddressFault::Padding, allowed);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string base(text);
  auto parsed = parse_address(base + "/", allowed);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Runs after the parse, so a bad port is reported before a query.
  if (const auto f = base_fault(base)) return fault(*f, allowed);
  // The text as written, an international host name included; parse_address converts that name
  // again when a request is sent.
  return base;
}

}  // namespace korvendal::http
