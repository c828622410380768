/*
 * Turns the XML body of a WebDAV reply into DavEntry records without holding the whole body. Each
 * piece is repaired to valid UTF-8 and passed to expat, whose callbacks collect character data,
 * note which element it belongs to and fill the open entry. The closing "response" tag derives the
 * name and appends the entry to the list. The first fault is kept in the shared State and ends the
 * parsing; finish(), called once after the last feed(), returns either that fault or the list.
 */
#include "nextcloud/multistatus.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <utility>

#include "event/text.hpp"
#include "util/unicode.hpp"

namespace korvendal::nextcloud {

namespace {

enum class Field { None, Href, LastModified, Size };

// Strips only the four characters XML counts as white space, so indentation between tags shrinks
// to nothing while a value keeps its inner spaces.
std::string_view trim_xml(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" only one character follows the "%", so it is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%C3" gives 12 * 16 + 3 = 195, one raw byte. The result can therefore be invalid UTF-8,
        // which callers have to handle.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "/files/u1/Live%20A/" is decoded, loses its last "/" and yields "Live A". An empty href, or one
// of slashes alone, gives an empty name.
std::string name_from_href(std::string_view href) {
  std::string decoded = percent_decode(href);
  if (!util::is_valid_utf8(decoded)) decoded = util::to_utf8_lossy(decoded);
  std::string_view s = decoded;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const auto slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

std::string xml_local_name(std::string_view name) {
  std::string s = util::is_valid_utf8(name) ? std::string(name) : util::to_utf8_lossy(name);
  const auto colon = s.rfind(':');
  if (colon != std::string::npos) s.erase(0, colon + 1);
  return s;
}

// Expat keeps a raw pointer to this object as its user data, so it must stay at one address while
// the parser lives; the heap allocation behind state_ ensures that.
struct MultistatusParser::State {
  XML_Parser parser = nullptr;
  util::Utf8LossyStream utf8;
  std::string repaired;  // the current piece after UTF-8 repair

  std::vector<DavEntry> entries;
  std::optional<DavEntry> entry;
  Field field = Field::None;
  std::string text;     // character data since the last markup event
  int cdata_depth = 0;  // inside a CDATA section: its text is skipped
  std::optional<std::string> fault;

  ~State() {
    if (parser) XML_ParserFree(parser);
  }

  // Stops expat from inside a callback. XML_Parse then returns an error and record_error() runs,
  // but it finds the fault set and leaves this message in place. Expat counts columns from 0,
  // hence the + 1.
  void fail_here(std::string_view message) {
    if (!fault) {
      fault = fmt::format("{} at line {} column {}", message, XML_GetCurrentLineNumber(parser),
                          XML_GetCurrentColumnNumber(parser) + 1);
    }
    XML_StopParser(parser, XML_FALSE);
  }

  void record_error() {
    if (!fault) {
      fault = fmt::format("{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(parser)),
                          XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1);
    }
  }

  // One text event: the character data between two pieces of markup.
  void flush_text() {
    if (text.empty()) return;
    const std::string_view t = trim_xml(text);
    // Text outside a response or outside the three known fields is dropped. A comment splits a
    // value into two events and the later one wins: "/a", a comment, then "/b" leaves the href as
    // "/b".
    if (!t.empty() && entry && field != Field::None) {
      switch (field) {
        case Field::Href:
          entry->href.assign(t);
          break;
        case Field::LastModified:
          entry->last_modified = std::string(t);
          break;
        case Field::Size:
          entry->size = event::parse_decimal<std::uint64_t>(t);
          break;
        case Field::None:
          break;
      }
    }
    text.clear();
  }

  static std::string_view local(const XML_Char* name) {
    std::string_view s(name);
    const auto colon = s.rfind(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
  }

  static void on_start(void* user, const XML_Char* name, const XML_Char**) {
    auto& st = *static_cast<State*>(user);
    // The flush must come before the field changes, or the text would be credited to the wrong
    // element.
    st.flush_text();
    const std::string_view n = local(name);
    if (n == "response") {
      st.entry.emplace();
    } else if (n == "href") {
      st.field = Field::Href;
    } else if (n == "getlastmodified") {
      st.field = Field::LastModified;
    } else if (n == "getcontentlength") {
      st.field = Field::Size;
    } else if (n == "collection") {
      if (st.entry) st.entry->is_collection = true;
    }
  }

  static void on_end(void* user, const XML_Char* name) {
    auto& st = *static_cast<State*>(user);
    st.flush_text();
    const std::string_view n = local(name);
    if (n == "href" || n == "getlastmodified" || n == "getcontentlength") {
      st.field = Field::None;
    } else if (n == "response" && st.entry) {
      // The name is derived before the move empties the entry. A response without an href is still
      // kept, with an empty name.
      st.entry->name = name_from_href(st.entry->href);
      st.entries.push_back(std::move(*st.entry));
      st.entry.reset();
    }
  }

  static void on_text(void* user, const XML_Char* s, int len) {
    auto& st = *static_cast<State*>(user);
    // Expat may deliver one run of text in several calls, so the parts are joined until the next
    // markup.
    if (st.cdata_depth == 0) st.text.append(s, static_cast<std::size_t>(len));
  }

  static void on_cdata_start(void* user) {
    auto& st = *static_cast<State*>(user);
    st.flush_text();
    ++st.cdata_depth;
  }
  static void on_cdata_end(void* user) {
    auto& st = *static_cast<State*>(user);
    --st.cdata_depth;
  }
  static void on_comment(void* user, const XML_Char*) { static_cast<State*>(user)->flush_text(); }
  static void on_pi(void* user, const XML_Char*, const XML_Char*) {
    static_cast<State*>(user)->flush_text();
  }
  // Entities of a document type could expand without bound; a WebDAV reply never needs them.
  static void on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<State*>(user)->fail_here("entity declarations are not allowed");
  }
};

MultistatusParser::MultistatusParser() : state_(std::make_unique<State>()) {
  auto& st = *state_;
  // The encoding is fixed: the bytes were made UTF-8 before they reach the parser.
  st.parser = XML_ParserCreate("UTF-8");
  if (st.parser == nullptr) {
    // With the fault set, neither feed() nor finish() touches the null parser.
    st.fault = "out of memory";
    return;
  }
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, &State::on_start, &State::on_end);
  XML_SetCharacterDataHandler(st.parser, &State::on_text);
  XML_SetCdataSectionHandler(st.parser, &State::on_cdata_start, &State::on_cdata_end);
  XML_SetCommentHandler(st.parser, &State::on_comment);
  XML_SetProcessingInstructionHandler(st.parser, &State::on_pi);
  XML_SetEntityDeclHandler(st.parser, &State::on_entity_decl);
  XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

// Defined here because unique_ptr needs the complete State to delete it.
MultistatusParser::~MultistatusParser() = default;

bool MultistatusParser::feed(std::string_view bytes) {
  auto& st = *state_;
  // Pieces keep the int length expat takes within range for any input.
  constexpr std::size_t kPiece = 1 << 20;
  while (!bytes.empty()) {
    if (st.fault) return false;
    // A piece has at most 1,048,576 bytes. Even if each became the three bytes of U+FFFD, the
    // length would stay near 3 million, far below the int limit.
    const std::string_view piece = bytes.substr(0, kPiece);
    bytes.remove_prefix(piece.size());
    st.repaired.clear();
    st.utf8.feed(piece, st.repaired);
    if (st.repaired.empty()) continue;
    if (XML_Parse(st.parser, st.repaired.data(), static_cast<int>(st.repaired.size()), XML_FALSE) ==
        XML_STATUS_ERROR) {
      st.record_error();
      return false;
    }
  }
  return !st.fault;
}

std::expected<std::vector<DavEntry>, std::string> MultistatusParser::finish() {
  auto& st = *state_;
  if (!st.fault) {
    st.repaired.clear();
    st.utf8.finish(st.repaired);
    // XML_TRUE marks the end of input, so an element still open or an empty body is reported as an
    // error.
    if (XML_Parse(st.parser, st.repaired.data(), static_cast<int>(st.repaired.size()), XML_TRUE) ==
        XML_STATUS_ERROR) {
      st.record_error();
    }
  }
  if (st.fault) return std::unexpected(*st.fault);
  return std::move(st.entries);
}

std::expected<std::vector<DavEntry>, std::string> parse_multistatus(std::string_view text) {
  MultistatusParser parser;
  // The result can be ignored: a fault stays in the state and finish() returns it.
  parser.feed(text);
  return parser.finish();
}

}  // namespace korvendal::nextcloud
