/*
 * Checks how a WebDAV multistatus reply becomes a list of DavEntry values, and how HTTP date texts
 * become HttpDate values. Most tests pass a whole document to parse_multistatus, which returns
 * either the entries or an error text, so success is asserted before the entries are read. One
 * test drives MultistatusParser itself: the pieces go to feed in document order, then finish hands
 * over the entries. Documents come from the data folder or are built in place, often with wrap
 * around a few responses.
 */
#include "nextcloud/multistatus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "nextcloud/dates.hpp"

namespace korvendal::nextcloud {
namespace {

// Binary mode keeps the bytes as they are on disk, line ends included. If the file can't be opened
// the result is an empty string, which the parser answers with "no element found" rather than a
// message about the file.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/nextcloud/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The responses go in unescaped, so a caller writes them as finished XML using the d prefix, which
// is bound here on the root element.
std::string wrap(const std::string& responses) {
  return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">)" + responses +
         "</d:multistatus>";
}

// The defaults describe a file sent without size and date. An unset size differs from 0: in the
// rclone listing Abend.json is expected with 0, its folder with none.
DavEntry entry(std::string href, std::string name, bool dir = false,
               std::optional<std::uint64_t> size = std::nullopt,
               std::optional<std::string> modified = std::nullopt) {
  return DavEntry{std::move(href), std::move(name), dir, size, std::move(modified)};
}

TEST(Multistatus, CapturedRcloneListing) {
  auto entries = parse_multistatus(read_data("rclone_event_folder.xml"));
  ASSERT_TRUE(entries) << entries.error();
  // The href keeps its percent escapes as sent while the name is decoded, so %20 stays here but
  // the folder's name has a blank. The listed folder itself is the first entry; the parser keeps
  // it, and leaving it out is up to the walks.
  const std::string base = "/remote.php/dav/files/anna/Gottesdienste/2024-03-10%20Abend/";
  const std::string when = "Thu, 17 Dec 2026 19:37:54 GMT";
  EXPECT_EQ(*entries, (std::vector<DavEntry>{
                          entry(base, "2024-03-10 Abend", true, std::nullopt, when),
                          entry(base + "Abend.json", "Abend.json", false, 0, when),
                          entry(base + "Predigt.mp3", "Predigt.mp3", false, 3, when),
                      }));
}

TEST(Multistatus, CapturedNextcloudStyleListing) {
  auto entries = parse_multistatus(read_data("nextcloud_root.xml"));
  ASSERT_TRUE(entries) << entries.error();
  // Stops the test on a wrong count, because the indexed reads below would otherwise run past the
  // end.
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "anna");  // the user's root entry is named after the user
  EXPECT_TRUE((*entries)[0].is_collection);
  EXPECT_EQ((*entries)[1].name, "Gottesdienste");
  EXPECT_EQ((*entries)[2].name, "Grüße.mp3");
  EXPECT_EQ((*entries)[2].size, 1234u);
  EXPECT_EQ((*entries)[3].name, "A&B");
  EXPECT_EQ((*entries)[3].href, "/remote.php/dav/files/anna/A&B/");
}

// The name is the part after the last slash once the href is percent-decoded and trailing slashes
// are dropped: "/x/100%25///" gives "100%". An escape without two hex digits stays as written, as
// in "%ZZ" and "ab%4", and a decoded byte that is not valid UTF-8 becomes U+FFFD.
TEST(Multistatus, NamesFromHrefs) {
  struct Case {
    std::string href, name;
  };
  const std::vector<Case> cases = {
      {"/remote.php/dav/files/anna/Gottesdienste/2024-03-05%20Predigt/", "2024-03-05 Predigt"},
      {"/x/Gr%C3%BC%C3%9Fe.mp3", "Grüße.mp3"},
      {"/x/Gr%c3%bc%c3%9fe.mp3", "Grüße.mp3"},
      {"/x/%ZZ", "%ZZ"},
      {"/x/ab%4", "ab%4"},
      {"/x/ab%", "ab%"},
      {"/a%FFb/",
       "a\xEF\xBF\xBD"
       "b"},
      {"/x/100%25///", "100%"},
      {"name", "name"},
      {"", ""},
      {"/", ""},
      {"/x/a%2Fb", "b"},  // an encoded "/" splits after decoding
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_href(c.href), c.name) << c.href;
}

// The last colon decides, so "a:b:c" gives "c". Bytes that are not UTF-8 are replaced here too,
// not passed through.
TEST(Multistatus, LocalNames) {
  EXPECT_EQ(xml_local_name("d:href"), "href");
  EXPECT_EQ(xml_local_name("D:href"), "href");
  EXPECT_EQ(xml_local_name("href"), "href");
  EXPECT_EQ(xml_local_name("a:b:c"), "c");
  EXPECT_EQ(xml_local_name("x:\xFF"), "\xEF\xBF\xBD");
}

// The namespace URI plays no part, so "urn:anything" is read like "DAV:". The last two documents
// also have no resourcetype around the collection element and still yield a folder.
TEST(Multistatus, ElementsMatchByLocalNameWhateverThePrefix) {
  const std::vector<std::string> docs = {
      R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>)",
      R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a/</D:href><D:resourcetype><D:collection></D:collection></D:resourcetype></D:response></D:multistatus>)",
      R"(<multistatus xmlns="DAV:"><response><href>/a/</href><resourcetype><collection/></resourcetype></response></multistatus>)",
      R"(<x:multistatus xmlns:x="urn:anything"><x:response><x:href>/a/</x:href><x:collection/></x:response></x:multistatus>)",
      // Prefixes that were never declared are read alike.
      R"(<q:multistatus><q:response><q:href>/a/</q:href><q:collection/></q:response></q:multistatus>)",
  };
  for (const auto& doc : docs) {
    auto entries = parse_multistatus(doc);
    ASSERT_TRUE(entries) << doc << ": " << entries.error();
    EXPECT_EQ(*entries, (std::vector<DavEntry>{entry("/a/", "a", true)})) << doc;
  }
}

// Within a response, the last run of non-blank text in a field wins. In "/a", nested element,
// "/b", the first run sets the href to "/a" and the second replaces it, so both href and name end
// up from "/b". A comment separates runs in the same way. A response start inside an open response
// discards what was gathered, and the surplus end tag adds no second entry.
TEST(Multistatus, FieldEdgeCases) {
  struct Case {
    std::string name, responses;
    std::vector<DavEntry> expected;
  };
  // A size is set only if the whole trimmed text is a number that fits 64 unsigned bits.
  // 18446744073709551615 is the largest that does; one more leaves the size unset instead of
  // wrapping round to 0.
  const std::vector<Case> cases = {
      {"size with blanks",
       "<d:response><d:href>/f</d:href><d:getcontentlength> 1234 "
       "</d:getcontentlength></d:response>",
       {entry("/f", "f", false, 1234)}},
      {"size with plus",
       "<d:response><d:href>/f</d:href><d:getcontentlength>+5</d:getcontentlength></d:response>",
       {entry("/f", "f", false, 5)}},
      {"size 12a",
       "<d:response><d:href>/f</d:href><d:getcontentlength>12a</d:getcontentlength></d:response>",
       {entry("/f", "f")}},
      {"size -1",
       "<d:response><d:href>/f</d:href><d:getcontentlength>-1</d:getcontentlength></d:response>",
       {entry("/f", "f")}},
      {"size empty",
       "<d:response><d:href>/f</d:href><d:getcontentlength></d:getcontentlength></d:response>",
       {entry("/f", "f")}},
      {"size overflow",
       "<d:response><d:href>/f</d:href><d:getcontentlength>18446744073709551616</"
       "d:getcontentlength></d:response>",
       {entry("/f", "f")}},
      {"huge size",
       "<d:response><d:href>/f</d:href><d:getcontentlength>18446744073709551615</"
       "d:getcontentlength></d:response>",
       {entry("/f", "f", false, UINT64_MAX)}},
      {"no href",
       "<d:response><d:getcontentlength>7</d:getcontentlength></d:response>",
       {entry("", "", false, 7)}},
      {"entity in href",
       "<d:response><d:href>/x/A&amp;B%20C</d:href></d:response>",
       {entry("/x/A&B%20C", "A&B C")}},
      {"character reference",
       "<d:response><d:href>/x/&#228;</d:href></d:response>",
       {entry("/x/ä", "ä")}},
      {"HREF is another element", "<d:response><d:HREF>/x</d:HREF></d:response>", {entry("", "")}},
      {"collection outside resourcetype",
       "<d:response><d:href>/c/</d:href><d:prop><d:collection/></d:prop></d:response>",
       {entry("/c/", "c", true)}},
      {"modified kept as sent",
       "<d:response><d:href>/f</d:href><d:getlastmodified>\n  Tue, 15 Dec 2026 10:00:00 "
       "GMT\n</d:getlastmodified></d:response>",
       {entry("/f", "f", false, std::nullopt, "Tue, 15 Dec 2026 10:00:00 GMT")}},
      {"empty elements set nothing",
       "<d:response><d:href/><d:getlastmodified/><d:getcontentlength/></d:response>",
       {entry("", "")}},
      {"whitespace-only text is no text",
       "<d:response><d:href>/a</d:href><d:href>  </d:href></d:response>",
       {entry("/a", "a")}},
      {"later text replaces",
       "<d:response><d:href>/a</d:href><d:href>/b</d:href></d:response>",
       {entry("/b", "b")}},
      {"text after a nested element",
       "<d:response><d:href>/a<d:x/>/b</d:href></d:response>",
       {entry("/b", "b")}},
      {"comment splits text",
       "<d:response><d:href>/a<!-- c -->/b</d:href></d:response>",
       {entry("/b", "b")}},
      {"CDATA is skipped",
       "<d:response><d:href><![CDATA[/cdata]]></d:href></d:response>",
       {entry("", "")}},
      {"unfinished response dropped by the next",
       "<d:response><d:href>/a</d:href><d:response><d:href>/b</d:href></d:response></d:response>",
       {entry("/b", "b")}},
      {"other elements leave the field",
       "<d:response><d:href><d:span>/a</d:span></d:href></d:response>",
       {entry("/a", "a")}},
      {"no responses", "", {}},
  };
  for (const auto& c : cases) {
    auto entries = parse_multistatus(wrap(c.responses));
    ASSERT_TRUE(entries) << c.name << ": " << entries.error();
    EXPECT_EQ(*entries, c.expected) << c.name;
  }
}

TEST(Multistatus, InvalidUtf8BecomesReplacementCharacters) {
  // The byte FF can't occur in valid UTF-8, yet the document is still accepted and the byte
  // becomes one U+FFFD, which is EF BF BD. The literals are split because b is a hex digit and
  // would otherwise be read as part of the escape.
  auto entries =
      parse_multistatus(wrap("<d:response><d:href>/x/a\xFF"
                             "b</d:href></d:response>"));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name,
            "a\xEF\xBF\xBD"
            "b");
}

// The text is UTF-8 although the declaration says ISO-8859-1. If the declaration were obeyed, the
// two bytes C3 A4 of "ä" would turn into two characters and the name would be wrong.
TEST(Multistatus, EncodingDeclarationDoesNotChangeTheBytes) {
  auto entries = parse_multistatus(
      R"(<?xml version="1.0" encoding="ISO-8859-1"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/ä</d:href></d:response></d:multistatus>)");
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ((*entries)[0].name, "ä");
}

// A document that can't be read to its end gives an error and no entries, even when a complete
// response came before the cut. Only the start of the error is compared, as a position may follow
// it.
TEST(Multistatus, FaultsCarryTheReadersText) {
  struct Case {
    std::string name, text, fault_start;
  };
  // In the "cut off" case the XML declaration takes 38 characters and the root tag up to its first
  // blank 15 more, so 60 characters end inside that start tag. The next case ends between tags,
  // with the root still open, and so gets another message.
  const std::vector<Case> cases = {
      {"mismatched end tag",
       "<d:multistatus xmlns:d=\"DAV:\"><d:response></d:href></d:multistatus>",
       "mismatched tag at line 1 column"},
      {"cut off", wrap("<d:response><d:href>/a</d:href></d:response>").substr(0, 60),
       "unclosed token"},
      {"cut after a response", "<d:multistatus><d:response><d:href>/a</d:href></d:response>",
       "no element found"},
      {"not XML at all", "Internal Server Error", "syntax error"},
      {"empty", "", "no element found"},
      {"entity declaration",
       R"(<!DOCTYPE m [<!ENTITY a "aaaa">]><m><response><href>&a;</href></response></m>)",
       "entity declarations are not allowed"},
      {"undefined entity", "<m><response><href>&nope;</href></response></m>", "undefined entity"},
      {"junk after the document", "<m/><m/>", "junk after document element"},
  };
  for (const auto& c : cases) {
    auto entries = parse_multistatus(c.text);
    ASSERT_FALSE(entries) << c.name;
    EXPECT_TRUE(entries.error().starts_with(c.fault_start)) << c.name << ": " << entries.error();
  }
}

// Pieces of one byte cut inside tags and texts, so this holds only if the parser joins text that
// arrives over several feed calls. That differs from text parted by a comment or element, where
// the later run replaces the earlier.
TEST(Multistatus, StreamedInPiecesGivesTheSameEntries) {
  const std::string doc = read_data("nextcloud_root.xml");
  const auto whole = parse_multistatus(doc);
  ASSERT_TRUE(whole);
  for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
    MultistatusParser parser;
    for (std::size_t pos = 0; pos < doc.size(); pos += piece) {
      // substr shortens the last piece when fewer bytes remain, so the loop needs no special case
      // for the end.
      ASSERT_TRUE(parser.feed(std::string_view(doc).substr(pos, piece)));
    }
    auto entries = parser.finish();
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(*entries, *whole) << piece;
  }
}

// Each response is close to 200 bytes, which makes a document of about 10 MB. The counter goes
// into both name and size, so the last entry, 49999, shows that order and pairing held to the end.
TEST(Multistatus, HugeListing) {
  std::string responses;
  constexpr int kCount = 50'000;
  for (int i = 0; i < kCount; ++i) {
    responses += "<d:response><d:href>/remote.php/dav/files/anna/Archiv/Datei%20" +
                 std::to_string(i) + ".mp3</d:href><d:propstat><d:prop><d:getcontentlength>" +
                 std::to_string(i) +
                 "</d:getcontentlength><d:resourcetype/></d:prop></d:propstat></d:response>";
  }
  auto entries = parse_multistatus(wrap(responses));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(entries->back().name, "Datei 49999.mp3");
  EXPECT_EQ(entries->back().size, 49999u);
}

// Handling nested elements by recursion could use up the stack at 100,000 levels. The response
// after the nest must still be found, so the parser has to come back out of it in the right state.
TEST(Multistatus, DeepNestingIsNoProblem) {
  std::string doc = "<m>";
  for (int i = 0; i < 100'000; ++i) doc += "<a>";
  for (int i = 0; i < 100'000; ++i) doc += "</a>";
  doc += "<response><href>/x</href></response></m>";
  auto entries = parse_multistatus(doc);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->size(), 1u);
}

// The fields are taken by position between blanks: a first word that is not checked, then day,
// month, year and time. Month names are case-sensitive, hour and minute are required, and missing
// or unreadable seconds count as 0. Ranges are not checked, so 31 Feb and 25:61:99 come through as
// sent; callers can't rely on a real calendar date.
TEST(HttpDates, Reading) {
  struct Case {
    std::optional<std::string> text;
    std::optional<HttpDate> date;
  };
  const std::vector<Case> cases = {
      {"Tue, 15 Dec 2026 10:00:00 GMT", HttpDate{2026, 12, 15, 10, 0, 0}},
      {"Tue, 15 Dec 2026 10:00 GMT", HttpDate{2026, 12, 15, 10, 0, 0}},
      {"Tue, 15 Dec 2026 10:00:xx GMT", HttpDate{2026, 12, 15, 10, 0, 0}},
      {"Tue,  15   Dec 2026\t10:05:07", HttpDate{2026, 12, 15, 10, 5, 7}},
      {"Sat, 31 Feb 2026 25:61:99 GMT", HttpDate{2026, 2, 31, 25, 61, 99}},
      {"x +5 Jan -44 1:2:3 GMT", HttpDate{-44, 1, 5, 1, 2, 3}},
      {"Tue, 15 dec 2026 10:00:00 GMT", std::nullopt},
      {"Tue, 15 Dec 2026", std::nullopt},
      {"Tue, 15 Dec 2026 10 GMT", std::nullopt},
      {"Tue, 15 Dec 2026 :00 GMT", std::nullopt},
      {"Tue, x Dec 2026 10:00 GMT", std::nullopt},
      {"Tue, 15 Dec 20x6 10:00 GMT", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which outlives the call. An absent text
    // stays an absent view, distinct from an empty one.
    std::optional<std::string_view> in;
    if (c.text) in = *c.text;
    EXPECT_EQ(parse_http_date(in), c.date) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace korvendal::nextcloud
