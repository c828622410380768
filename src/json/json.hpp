#pragma once
// Type-directed JSON reader and writer.
//
// Records describe themselves once (a field list) and are read and written from
// that description. Reading follows the record rules the rest of the program
// relies on: exact error texts with " at line L column C", the first error in
// document order wins, keys in any order, duplicate keys refused before their
// value is read, unknown keys skipped at any depth without recursion, missing
// required keys reported after the closing brace, and the array form of records.
//
// Describing a record:
//
//   struct UsbInfo { std::string device, mountpoint, fstype; };
//   template <> struct korvendal::json::Record<UsbInfo> {
//     static constexpr std::string_view name = "UsbInfo";
//     static constexpr auto fields = std::make_tuple(
//         field("device", &UsbInfo::device), field("mountpoint", &UsbInfo::mountpoint),
//         field("fstype", &UsbInfo::fstype));
//   };
//
// A `std::optional` member is optional (missing or null reads as absent). Set
// `static constexpr bool all_default = true;` for records whose missing keys keep
// the value of the default-constructed record. A record may define
// `static void on_missing(T&, std::size_t field_index)` to adjust a missing key.
//
// Enumerations without data map to names in variant order:
//
//   template <> struct korvendal::json::Enum<ViewMode> {
//     static constexpr std::array<std::string_view, 3> names{"month", "year", "all"};
//   };
//
// Counts of machine-word width use `json::usize`, plain 64-bit values `std::uint64_t`. The
// two read alike; error messages name them differently ("usize", "u64"), and as those texts
// reach the window and the log unchanged, they are fixed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvendal::json {

// A distinct 64-bit unsigned type for counts of machine-word width.
using usize = unsigned long long;
static_assert(sizeof(usize) == 8);

inline constexpr int kMaxDepth = 127;

// ---------------------------------------------------------------------------
// Reader

// A value of the wrong kind or out of range, as the reader met it: where it sits and what
// was expected and found, so that a caller can name the key instead of a position.
struct Mismatch {
  enum class Found { Null, Boolean, String, Integer, Float, Sequence, Map, Other };
  // Keys and element numbers from the root: "cache.weight_age", "event_types[0].view_mode";
  // empty for the root itself.
  std::string path;
  // The reader's word for what it expected ("u16", "a string", "struct Nextcloud"), or the
  // names an enumeration allows.
  std::string expected;
  std::vector<std::string> choices;
  Found found = Found::Other;
  std::string literal;  // a scalar found, as written ("65536", "true") or the text itself
};

// The reader's first fault as a value, beside its English text (Reader::error(), which replies
// carry as it is): what kind of fault, where it lies, and what it concerns, so that a caller
// can say it in its own words.
struct Fault {
  enum class Kind {
    Syntax,              // not JSON: a stray character, a bad number or escape, a missing comma
    UnexpectedEnd,       // the text ends inside a value
    ExpectedValue,       // a value was expected and something else stands there
    TrailingCharacters,  // more follows the document
    TooDeep,             // nested deeper than kMaxDepth
    Mismatch,            // a value of the wrong kind, out of range or not among the names allowed
    MissingField,        // a required key is missing (subject: its name)
    DuplicateField,      // a key appears twice (subject: its name)
    InvalidLength,       // a record in array form with too few elements
  };
  Kind kind = Kind::Syntax;
  // Keys and element numbers from the root to where the fault lies, as Mismatch::path.
  std::string path;
  std::string subject;
  std::optional<Mismatch> mismatch;  // Kind::Mismatch: what was expected and found
  std::size_t line = 0, column = 0;
};

// "erwartet eine ganze Zahl ab 0, gefunden wurde die Zahl -1": what a mismatch expected and
// what it found, in German, for a text that names the key.
std::string mismatch_words(const Mismatch& mismatch);
// What a mismatch found as a value: a number or literal as written ("65536", "true", "null"), a
// text in „…“ (the start of a long one), else a German word ("eine Liste").
std::string found_value(const Mismatch& mismatch);

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // The first error, complete with its position ("… at line L column C").
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // Set when the first error was a value of the wrong kind or out of range.
  const std::optional<Mismatch>& mismatch() const { return mismatch_; }
  // The first error as a value; meaningful once failed().
  const Fault& fault() const { return fault_; }

  // Where the value read next sits: a record's key or a list's element, until `leave`.
  void enter(std::string_view key) { path_.push_back({key, 0, false}); }
  void enter(std::size_t index) { path_.push_back({{}, index, true}); }
  void leave() { path_.pop_back(); }

  // Records an error at the current position (after the last consumed byte).
  bool fail(std::string_view message);
  bool fail(Fault::Kind kind, std::string_view message, std::string subject = {});
  // Records an error at the next unconsumed byte (the byte being looked at).
  bool fail_peek(std::string_view message);
  bool fail_peek(Fault::Kind kind, std::string_view message);

  // Skips white space; returns the next byte or -1 at the end.
  int peek_ws();
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void advance() { ++pos_; }
  std::size_t position() const { return pos_; }

  // After a document: only white space may follow ("trailing characters").
  bool finish();

  // Value readers. Each skips leading white space and reads exactly one value.
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting);
  bool read_char(std::string& out);  // a string of exactly one character, as UTF-8
  bool read_unit(std::string_view expecting = "unit");  // null only
  // Returns true with `is_null` set when the next value is null (consumed).
  bool read_null_if_present(bool& is_null);
  // Skips any well-formed value, iteratively (no depth limit).
  bool skip_value();

  // Containers. begin_* checks the depth limit and consumes the bracket.
  bool begin_array(std::string_view expecting);
  // Next element: returns true and sets `has` when an element follows; false on error.
  bool next_element(bool& has);
  bool end_array();  // consumes "]" (after next_element reported none)
  bool begin_object(std::string_view expecting);
  // Next key: sets `has` false at "}"; the key is decoded into `key`.
  bool next_key(bool& has, std::string& key);
  bool expect_colon();
  bool end_object();  // consumes "}" (after next_key reported none)

  // Enumerations and tagged unions.
  // Reads a variant name given as a string (object_form false) or as the key of
  // a one-member object (object_form true; the ":" is consumed). Fails with
  // "unknown variant" for a name outside `names`.
  bool read_variant_name(std::span<const std::string_view> names, std::size_t& index,
                         bool& object_form);
  // After the value of a one-member variant object: "}" must follow.
  bool end_variant_object();

  // Description of the value at the reader position for "invalid type" errors;
  // consumes scalars (as the description needs them) but not containers.
  bool fail_invalid_type(std::string_view expecting);

 private:
  bool parse_string_raw(std::string& out);
  bool parse_number(bool& is_float, bool& negative, std::uint64_t& mag, double& fp);
  bool parse_ident(std::string_view rest);
  bool open_container(char open, std::string_view expecting);
  bool close_container(char close, std::string_view unexpected);
  bool read_integer(std::string_view expecting, bool& negative, std::uint64_t& mag);
  bool fail_out_of_range(std::string_view expecting, bool negative, std::uint64_t mag);
  void line_col(std::size_t upto, std::size_t& line, std::size_t& col) const;
  std::string current_path() const;
  // Notes the mismatch of the value at the current path, unless an error came first.
  void note_mismatch(std::string_view expected, Mismatch::Found found, std::string literal = {},
                     std::span<const std::string_view> choices = {});

  struct Step {
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
  };
  std::vector<Step> path_;
  std::optional<Mismatch> mismatch_;
  Fault fault_;
  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // For each open container: no element or member read yet.
  std::vector<bool> first_;
  bool failed_ = false;
  std::string error_;
};

// Reads an object member by member: for each key, after its ":", `on_member(key)` reads or
// skips the value and returns false on an error; then the closing "}". False on the first
// error, which the reader records.
template <class OnMember>
bool for_each_member(Reader& r, std::string_view expecting, OnMember&& on_member) {
  if (!r.begin_object(expecting)) return false;
  std::string key;
  for (;;) {
    bool has = false;
    if (!r.next_key(has, key)) return false;
    if (!has) return r.end_object();
    if (!r.expect_colon()) return false;
    if (!on_member(std::as_const(key))) return false;
  }
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);
// A string as error messages quote it ("string \"…\""): in double quotes, with `"` and `\`
// escaped, line end, tab and NUL as \n \r \t \0 and other control characters as \u{…}, so
// that a message stays on one line whatever the input held.
std::string quote_debug(std::string_view s);

// ---------------------------------------------------------------------------
// Writer

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  // A pre-rendered value (already valid compact JSON).
  void raw(std::string_view v);

  std::string& out() { return out_; }

 private:
  struct Frame {
    std::size_t count = 0;  // items written so far
  };
  void before_value();
  void newline_indent(std::size_t depth);
  void end_object_or_array(char close);

  std::string& out_;
  Style style_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string (quotes and escapes) to `out`.
void write_escaped_str(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Record and enum descriptions

template <class T>
struct Record;  // specialise: name, fields[, all_default][, on_missing][, allow_missing][, omitted]

template <class T>
struct Enum;  // specialise: names

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member};
}

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};
template <class T>
concept IsEnum = requires {
  Enum<T>::names;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Codec<T>: read(Reader&, T&) -> bool, write(Writer&, const T&), expecting().
template <class T, class = void>
struct Codec;

template <class T>
bool read_value(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Scalars ---------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class U, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
  static bool read(Reader& r, U& out) {
    std::uint64_t v = 0;
    if (!r.read_u64(v, Max, Name)) return false;
    out = static_cast<U>(v);
    return true;
  }
  static void write(Writer& w, U v) { w.uint(v); }
};

inline constexpr char kU8[] = "u8";
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
inline constexpr char kI32[] = "i32";
inline constexpr char kI64[] = "i64";

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, 0xff, kU8> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, 0xffff, kU16> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, 0xffffffffu, kU32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, kU64> {};
template <>
struct Codec<usize> : UnsignedCodec<usize, UINT64_MAX, kUsize> {};

template <>
struct Codec<std::int32_t> {
  static bool read(Reader& r, std::int32_t& out) {
    std::int64_t v = 0;
    if (!r.read_i64(v, INT32_MIN, INT32_MAX, kI32)) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  static void write(Writer& w, std::int32_t v) { w.sint(v); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out) {
    return r.read_i64(out, INT64_MIN, INT64_MAX, kI64);
  }
  static void write(Writer& w, std::int64_t v) { w.sint(v); }
};

// A single character (a string holding exactly one Unicode character).
template <>
struct Codec<char32_t> {
  static bool read(Reader& r, char32_t& out);
  static void write(Writer& w, char32_t v);
};

// Optional, list, map ---------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    bool is_null = false;
    if (!r.read_null_if_present(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    T v{};
    if (!read_value(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (!r.begin_array("a sequence")) return false;
    for (;;) {
      bool has = false;
      if (!r.next_element(has)) return false;
      if (!has) break;
      T v{};
      r.enter(out.size());
      if (!read_value(r, v)) return false;
      r.leave();
      out.push_back(std::move(v));
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

// Text-keyed map: a repeated key keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, std::map<std::string, T>& out) {
    out.clear();
    return for_each_member(r, "a map", [&](const std::string& key) {
      T v{};
      r.enter(key);
      if (!read_value(r, v)) return false;
      r.leave();
      out.insert_or_assign(key, std::move(v));
      return true;
    });
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  }
};

// Enumerations ----------------------------------------------------------------

template <class T>
struct Codec<T, std::enable_if_t<IsEnum<T>>> {
  static bool read(Reader& r, T& out) {
    constexpr auto& names = Enum<T>::names;
    std::size_t index = 0;
    bool object_form = false;
    if (!r.read_variant_name(std::span<const std::string_view>(names.data(), names.size()), index,
                             object_form)) {
      return false;
    }
    if (object_form) {
      if (!r.read_unit()) return false;
      if (!r.end_variant_object()) return false;
    }
    out = static_cast<T>(index);
    return true;
  }
  static void write(Writer& w, T v) { w.string(Enum<T>::names[static_cast<std::size_t>(v)]); }
};

// Records ---------------------------------------------------------------------

namespace detail {

template <class T>
constexpr bool record_all_default() {
  if constexpr (requires { Record<T>::all_default; }) {
    return Record<T>::all_default;
  } else {
    return false;
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
std::string expecting_text() {
  if constexpr (requires { Record<T>::expecting; }) {
    return std::string(Record<T>::expecting);
  } else {
    return "struct " + std::string(Record<T>::name);
  }
}

template <class T>
std::string array_form_text() {
  // A record whose last fields may be left out names the elements it needs.
  constexpr std::size_t n = [] {
    if constexpr (requires { Record<T>::array_elements; }) {
      return Record<T>::array_elements;
    } else {
      return field_count<T>();
    }
  }();
  std::string s = expecting_text<T>() + " with " + std::to_string(n);
  s += n == 1 ? " element" : " elements";
  return s;
}

template <class T, class Fn, std::size_t... I>
bool for_field_index(std::size_t idx, Fn&& fn, std::index_sequence<I...>) {
  bool result = false;
  (void)((idx == I ? (result = fn(std::get<I>(Record<T>::fields)), true) : false) || ...);
  return result;
}

// Reads the value of field `idx` into `rec`.
template <class T>
bool read_field(Reader& r, T& rec, std::size_t idx) {
  return for_field_index<T>(
      idx,
      [&](const auto& f) {
        r.enter(f.name);
        if (!read_value(r, rec.*(f.member))) return false;
        r.leave();
        return true;
      },
      std::make_index_sequence<field_count<T>()>{});
}

// Settles a key that did not occur. Returns false (with the error recorded)
// for a missing required key.
template <class T>
bool settle_missing(Reader& r, T& rec, std::size_t idx, bool array_form, std::size_t elements) {
  bool ok = for_field_index<T>(
      idx,
      [&](const auto& f) {
        using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
        if constexpr (record_all_default<T>()) {
          return true;
        } else if constexpr (is_optional<M>::value) {
          return !array_form;  // the array form needs an element for optional keys too
        } else {
          return false;
        }
      },
      std::make_index_sequence<field_count<T>()>{});
  if constexpr (requires { Record<T>::allow_missing(idx); }) {
    ok = ok || Record<T>::allow_missing(idx);
  }
  if (ok) {
    if constexpr (requires { Record<T>::on_missing(rec, idx); }) {
      Record<T>::on_missing(rec, idx);
    }
    return true;
  }
  if (array_form) {
    return r.fail(Fault::Kind::InvalidLength, "invalid length " + std::to_string(elements) +
                                                  ", expected " + array_form_text<T>());
  }
  std::string name;
  for_field_index<T>(
      idx,
      [&](const auto& f) {
        name = f.name;
        return true;
      },
      std::make_index_sequence<field_count<T>()>{});
  return r.fail(Fault::Kind::MissingField, "missing field `" + name + "`", name);
}

template <class T, std::size_t... I>
std::size_t find_field(std::string_view key, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  (void)((std::get<I>(Record<T>::fields).name == key ? (found = I, true) : false) || ...);
  return found;
}

}  // namespace detail

// Reads a record (object or array form) into `out`; `out` is replaced only on success.
template <class T>
bool read_record(Reader& r, T& out) {
  constexpr std::size_t n = detail::field_count<T>();
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  if (c != '{' && c != '[') return r.fail_invalid_type(detail::expecting_text<T>());
  T rec{};
  if (c == '{') {
    if (!r.begin_object(detail::expecting_text<T>())) return false;
    std::array<bool, n> seen{};
    std::string key;
    for (;;) {
      bool has = false;
      if (!r.next_key(has, key)) return false;
      if (!has) break;
      std::size_t idx = detail::find_field<T>(key, std::make_index_sequence<n>{});
      if (idx < n) {
        if (seen[idx])
          return r.fail(Fault::Kind::DuplicateField, "duplicate field `" + key + "`", key);
        seen[idx] = true;
        if (!r.expect_colon()) return false;
        if (!detail::read_field(r, rec, idx)) return false;
      } else {
        if (!r.expect_colon()) return false;
        if (!r.skip_value()) return false;
      }
    }
    if (!r.end_object()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && !detail::settle_missing(r, rec, i, false, 0)) return false;
    }
  } else {
    if (!r.begin_array(detail::expecting_text<T>())) return false;
    std::size_t i = 0;
    for (; i < n; ++i) {
      bool has = false;
      if (!r.next_element(has)) return false;
      if (!has) break;
      if (!detail::read_field(r, rec, i)) return false;
    }
    if (i < n) {
      if (!r.end_array()) return false;
      for (std::size_t k = i; k < n; ++k) {
        if (!detail::settle_missing(r, rec, k, true, i)) return false;
      }
    } else {
      bool more = false;
      if (!r.next_element(more)) return false;
      if (more) return r.fail_peek(Fault::Kind::TrailingCharacters, "trailing characters");
      if (!r.end_array()) return false;
    }
  }
  out = std::move(rec);
  return true;
}

template <class T>
void write_record(Writer& w, const T& rec) {
  w.begin_object();
  [[maybe_unused]] std::size_t index = 0;
  auto one = [&](const auto& f) {
    // A record may leave out a field that holds nothing (one added to a reply later).
    if constexpr (requires { Record<T>::omitted(rec, index); }) {
      if (Record<T>::omitted(rec, index++)) return;
    }
    w.key(f.name);
    write_value(w, rec.*(f.member));
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Record<T>::fields);
  w.end_object();
}

template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>>> {
  static bool read(Reader& r, T& out) { return read_record(r, out); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
};

// ---------------------------------------------------------------------------
// Documents

// Reads a whole document of type T; only white space may follow it.
template <class T>
std::expected<T, std::string> from_json(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read_value(r, value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

// The same, with the reader's fault as a value beside its text.
struct ReadFailure {
  std::string text;  // as from_json gives it
  Fault fault;
};
template <class T>
std::expected<T, ReadFailure> from_json_with_fault(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read_value(r, value) || !r.finish())
    return std::unexpected(ReadFailure{r.error(), r.fault()});
  return value;
}

template <class T>
std::string to_json(const T& value, Style style = Style::Compact) {
  std::string out;
  out.reserve(128);
  Writer w(out, style);
  write_value(w, value);
  return out;
}

}  // namespace korvendal::json
