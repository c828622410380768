#pragma once
// Reading WebDAV multistatus replies (PROPFIND) into DavEntry records, streaming with expat.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::nextcloud {

// One "response" element of a multistatus reply.
struct DavEntry {
  std::string href;  // as sent, still percent-encoded
  std::string name;  // last segment of the decoded href, without trailing "/"
  bool is_collection = false;
  std::optional<std::uint64_t> size;         // getcontentlength
  std::optional<std::string> last_modified;  // getlastmodified, as sent
  bool operator==(const DavEntry&) const = default;
};

// Streaming reader: feed the body piece by piece, then finish. Elements are matched by their
// local name (any namespace prefix); entity declarations are refused. Bytes that are not UTF-8
// become U+FFFD before parsing. Memory use is bounded by the entries, not by the body.
class MultistatusParser {
 public:
  MultistatusParser();
  ~MultistatusParser();
  MultistatusParser(const MultistatusParser&) = delete;
  MultistatusParser& operator=(const MultistatusParser&) = delete;

  // False once the text is known to be faulty (see finish() for the text).
  bool feed(std::string_view bytes);
  // The entries in reply order, or the reader's fault text ("mismatched tag at line 3 column 4").
  // A reply that is not well-formed XML, also one cut off before its end, is a fault.
  std::expected<std::vector<DavEntry>, std::string> finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

std::expected<std::vector<DavEntry>, std::string> parse_multistatus(std::string_view text);

// The name without its namespace prefix: "d:href" → "href" (invalid UTF-8 becomes U+FFFD).
std::string xml_local_name(std::string_view name);

// Percent-decoding byte by byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The `name` of an entry: decoded href (lossy UTF-8), trailing "/" removed, last segment.
std::string name_from_href(std::string_view href);

}  // namespace korvendal::nextcloud
