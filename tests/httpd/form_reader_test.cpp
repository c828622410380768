/*
 * Pins down how URL-encoded form text becomes typed records. The text is first split and
 * percent-decoded into name and value pairs, then read_form matches those pairs against the field
 * list that a FormRecord specialization gives for the record type, and turns each value into the
 * member's type. Failures come back as exact message texts, so the cases compare strings and not
 * just success. The number parsers are also tested on their own, and a local record with optional
 * members shows how a new form is declared.
 */
#include "httpd/forms.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvendal::httpd;

namespace {

// Gives a fixed marker when the text is read after all, so a case that expects an error fails with
// a plain string mismatch and error() is not called on a result that holds a value.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_form<T>(text);
  return r ? std::string("(read)") : r.error();
}

TEST(UrlEncoded, Decoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(decode_urlencoded(""), Pairs{});
  // Empty parts between ampersands are dropped, but a part without "=" or without a name still
  // makes a pair. Only the first "=" splits, so "c=d=e" gives the value "d=e".
  EXPECT_EQ(decode_urlencoded("&&a=1&&b&=x&c=d=e"),
            (Pairs{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "d=e"}}));
  // A plus means a blank in names and in values, so a real plus has to arrive as %2B. The hex
  // digits may be in either case.
  EXPECT_EQ(decode_urlencoded("a+b=c+d%20e%2B%2b"), (Pairs{{"a b", "c d e++"}}));
  // Escapes become bytes first and the bytes are then read as UTF-8: E2 82 AC joins to one euro
  // sign, while a lone FF turns into U+FFFD. A percent sign without two hex digits after it is
  // kept as plain text.
  EXPECT_EQ(decode_urlencoded("v=%E2%82%AC&w=%FF&x=%&y=%4&z=%zz1"),
            (Pairs{{"v", "€"}, {"w", "\uFFFD"}, {"x", "%"}, {"y", "%4"}, {"z", "%zz1"}}));
  // Names are repaired in the same way as values. C3 opens a two-byte sequence, so without a
  // following byte it becomes U+FFFD, while C3 A4 gives "ä".
  EXPECT_EQ(decode_urlencoded("%C3=%C3%A4%C3"), (Pairs{{"\uFFFD", "ä\uFFFD"}}));
}

TEST(FormRecords, Reads) {
  // The two fields left out of the text, folder_filter and view_mode, come back empty and are not
  // reported as missing.
  EXPECT_EQ(*read_form<EventTypeEditForm>("index=2&name=Gottesdienste&path=%2FA+B"),
            (EventTypeEditForm{2, "Gottesdienste", "/A B", "", ""}));
  // The pairs may come in another order than the members, and the unknown name "submit" is
  // skipped. The index arrives as "+3" after decoding, and a leading plus is accepted.
  EXPECT_EQ(*read_form<EventTypeEditForm>(
                "submit=Speichern&view_mode=year&path=p&folder_filter=%5E20&name=n&index=%2B3"),
            (EventTypeEditForm{3, "n", "p", "^20", "year"}));
  // This is 2^64 - 1, the largest index; one more is refused in the error cases below.
  EXPECT_EQ(read_form<IndexForm>("index=18446744073709551615")->index, 18446744073709551615ULL);
  EXPECT_EQ(read_form<IndexForm>("index=007")->index, 7u);
  EXPECT_EQ(read_form<YearForm>("year=-44")->year, -44);
  EXPECT_EQ(read_form<YearForm>("year=-5")->year, -5);
  EXPECT_EQ(read_form<YearForm>("year=%2B2025")->year, 2025);
  // The year is limited to the signed 32-bit range, and both ends are still valid.
  EXPECT_EQ(read_form<YearForm>("year=-2147483648")->year, -2147483648LL);
  EXPECT_EQ(read_form<YearForm>("year=2147483647")->year, 2147483647);
  // An absent path, an empty one and a bare name without "=" cannot be told apart afterwards.
  EXPECT_EQ(read_form<BrowseQuery>("")->path, "");
  EXPECT_EQ(read_form<BrowseQuery>("path=")->path, "");
  EXPECT_EQ(read_form<BrowseQuery>("path")->path, "");
  EXPECT_EQ(read_form<BrowseQuery>("path=%FFx")->path, "\uFFFDx");
  EXPECT_EQ(read_form<DashboardForm>("dashboard=")->dashboard, "");
  EXPECT_EQ(read_form<DashboardForm>("dashboard=+lovelace+")->dashboard, " lovelace ");
}

TEST(FormRecords, Errors) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // Digits are judged from left to right and the first problem decides: 99999999999999999999x is
  // too large before the x is reached, while 1x99999999999999999999 stops at the x. In "index=+2"
  // the plus has become a blank, hence the invalid digit. With a repeated field the first value is
  // parsed before the second is seen, so "index=x&index=1" reports the bad digit and
  // "index=1&index=x" the duplicate.
  const Case cases[] = {
      {error_of<EventTypeEditForm>("name=a&path=b"), "missing field `index`"},
      {error_of<EventTypeEditForm>("index=1"), "missing field `name`"},
      {error_of<EventTypeEditForm>("index=1&name=a"), "missing field `path`"},
      {error_of<EventTypeEditForm>("index=&name=a&path=b"),
       "index: cannot parse integer from empty string"},
      {error_of<IndexForm>("index=-1"), "index: invalid digit found in string"},
      {error_of<IndexForm>("index=+2"), "index: invalid digit found in string"},
      {error_of<IndexForm>("index=%2B"), "index: invalid digit found in string"},
      {error_of<IndexForm>("index=1.0"), "index: invalid digit found in string"},
      {error_of<IndexForm>("index=18446744073709551616"),
       "index: number too large to fit in target type"},
      {error_of<IndexForm>("index=99999999999999999999x"),
       "index: number too large to fit in target type"},
      {error_of<IndexForm>("index=1x99999999999999999999"), "index: invalid digit found in string"},
      {error_of<IndexForm>("Index=1"), "missing field `index`"},
      {error_of<IndexForm>(""), "missing field `index`"},
      {error_of<IndexForm>("index=x&index=1"), "index: invalid digit found in string"},
      {error_of<IndexForm>("index=1&index=x"), "duplicate field `index`"},
      {error_of<YearForm>("year=2147483648"), "year: number too large to fit in target type"},
      {error_of<YearForm>("year=-2147483649"), "year: number too small to fit in target type"},
      {error_of<YearForm>("year=2024.0"), "year: invalid digit found in string"},
      {error_of<YearForm>("year=-"), "year: invalid digit found in string"},
      {error_of<YearForm>("year=--1"), "year: invalid digit found in string"},
      {error_of<YearForm>("year="), "year: cannot parse integer from empty string"},
      {error_of<BrowseQuery>("path=a&path=b"), "duplicate field `path`"},
      {error_of<DashboardForm>("x=1"), "missing field `dashboard`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(FormValues, Numbers) {
  // The second argument is the largest accepted value, itself included: 255 passes and 256 does
  // not.
  EXPECT_EQ(parse_form_unsigned("255", 255).value(), 255u);
  EXPECT_EQ(parse_form_unsigned("256", 255).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_form_unsigned("65536", 65535).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_form_signed("-0", -5, 5).value(), 0);

  EXPECT_EQ(parse_form_float("1.5").value(), 1.5);
  EXPECT_EQ(parse_form_float("+.5").value(), 0.5);
  EXPECT_EQ(parse_form_float("2.").value(), 2.0);
  EXPECT_EQ(parse_form_float("-1e3").value(), -1000.0);
  EXPECT_EQ(parse_form_float("1E+2").value(), 100.0);
  // A value beyond the range of double becomes infinity and is not an error, so a caller that
  // needs a finite number must check for it.
  EXPECT_TRUE(std::isinf(parse_form_float("1e999").value()));
  EXPECT_TRUE(std::isinf(parse_form_float("-Infinity").value()));
  EXPECT_TRUE(std::isinf(parse_form_float("inf").value()));
  EXPECT_TRUE(std::isnan(parse_form_float("NaN").value()));
  EXPECT_EQ(parse_form_float("").error(), "cannot parse float from empty string");
  // The whole text has to be a number, with digits around any exponent sign and no blanks. Several
  // of these, such as "0x10", " 1" and "nan(1)", would be taken by C's strtod.
  for (const char* bad : {"1,5", ".", "e5", "1e", "0x10", " 1", "1 ", "nan(1)", "+", "infinit"}) {
    EXPECT_EQ(parse_form_float(bad).error(), "invalid float literal") << bad;
  }
}

// The site declares its other forms the same way, optional fields included.
struct SettingsLike {
  std::optional<std::uint16_t> https_port;
  std::optional<double> cache_upper_gib;
  std::optional<std::string> autoradio;
};

}  // namespace

// The specialization has to stand in a namespace that encloses korvendal::httpd, which is why the
// unnamed namespace is closed before it and opened again after it.
template <>
struct korvendal::httpd::FormRecord<SettingsLike> {
  // Ties each form name to the member that receives its value. The name is also the one used in
  // error messages.
  static constexpr auto fields =
      std::make_tuple(form_optional("https_port", &SettingsLike::https_port),
                      form_optional("cache_upper_gib", &SettingsLike::cache_upper_gib),
                      form_optional("autoradio", &SettingsLike::autoradio));
};

namespace {

TEST(FormRecords, OptionalFields) {
  auto empty = read_form<SettingsLike>("");
  ASSERT_TRUE(empty);
  // Absent fields leave the members without a value. The next read shows the difference:
  // "autoradio=" gives a present but empty string.
  EXPECT_FALSE(empty->https_port || empty->cache_upper_gib || empty->autoradio);
  auto some = read_form<SettingsLike>("autoradio=&cache_upper_gib=1.25");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->autoradio, "");
  EXPECT_EQ(some->cache_upper_gib, 1.25);
  // Optional covers a field that is absent, not one that is empty: a number field sent without
  // digits is still an error.
  EXPECT_EQ(error_of<SettingsLike>("https_port="),
            "https_port: cannot parse integer from empty string");
  EXPECT_EQ(error_of<SettingsLike>("cache_upper_gib=1,5"),
            "cache_upper_gib: invalid float literal");
  EXPECT_EQ(error_of<SettingsLike>("autoradio=on&autoradio=on"), "duplicate field `autoradio`");
}

}  // namespace
