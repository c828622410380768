/*
 * Writes requests and responses as JSON and reads them back. The Variant table fixes at compile
 * time how each alternative travels: as its bare name, or as an object whose single key is the
 * name. Names are found by the alternative's index in the std::variant, so the alternatives and
 * the name arrays must keep the same order. Reading runs the other way, from name to index to a
 * freshly built alternative. parse_request may go over its text a second time with a new reader,
 * to word an error or to note how a configuration was sent.
 */
#include "ipc/messages.hpp"

#include <fmt/core.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvendal::ipc {

namespace {

// How a variant carries its data on the wire.
enum class Kind { Unit, Newtype, Struct };

// Declared but not defined, so a message type without an entry in the table below fails to compile
// as soon as it is read or written.
template <class T>
struct Variant;  // kind (and, for newtype variants, the member holding the value)

#define KV_UNIT(T)                           \
  template <>                                \
  struct Variant<T> {                        \
    static constexpr Kind kind = Kind::Unit; \
  };
// The member's own name stays off the wire: resp::Error with the message "x" becomes
// {"Error":"x"}, without a "message" key.
#define KV_NEWTYPE(T, M)                        \
  template <>                                   \
  struct Variant<T> {                           \
    static constexpr Kind kind = Kind::Newtype; \
    static constexpr auto member = &T::M;       \
  };
// Struct variants go through json::read_record and json::write_record, so each needs a
// json::Record description as well as its entry here.
#define KV_STRUCT(T)                           \
  template <>                                  \
  struct Variant<T> {                          \
    static constexpr Kind kind = Kind::Struct; \
  };

KV_UNIT(req::Ping)
KV_UNIT(req::Version)
KV_UNIT(req::Status)
KV_UNIT(req::ListUsb)
KV_STRUCT(req::FreePlan)
KV_STRUCT(req::ListStick)
KV_STRUCT(req::Delete)
KV_STRUCT(req::FormatUsb)
KV_STRUCT(req::Copy)
KV_STRUCT(req::CopyEvent)
KV_UNIT(req::GetConfig)
KV_NEWTYPE(req::SetConfig, config)
KV_STRUCT(req::SetPassword)
KV_UNIT(req::ApplyUpdate)
KV_UNIT(req::FillCache)
KV_STRUCT(req::CancelCopy)
KV_STRUCT(req::Eject)
KV_UNIT(req::MountUsb)
KV_UNIT(req::Shutdown)

KV_UNIT(resp::Pong)
KV_NEWTYPE(resp::Version, version)
KV_NEWTYPE(resp::Usb, media)
KV_NEWTYPE(resp::FreePlan, items)
KV_NEWTYPE(resp::StickItems, items)
KV_STRUCT(resp::Deleted)
KV_NEWTYPE(resp::Formatted, text)
KV_STRUCT(resp::CopyResult)
KV_NEWTYPE(resp::Config, config)
KV_NEWTYPE(resp::Status, status)
KV_UNIT(resp::Ok)
KV_NEWTYPE(resp::Error, message)

#undef KV_UNIT
#undef KV_NEWTYPE
#undef KV_STRUCT

template <class V>
void write_message(std::string& out, const V& message, std::span<const std::string_view> names) {
  json::Writer w(out);
  std::visit(
      [&](const auto& m) {
        using T = std::remove_cvref_t<decltype(m)>;
        // std::visit throws on a valueless variant before this point, so the index belongs to a
        // real alternative.
        const std::string_view name = names[message.index()];
        if constexpr (Variant<T>::kind == Kind::Unit) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          if constexpr (Variant<T>::kind == Kind::Newtype) {
            json::write_value(w, m.*(Variant<T>::member));
          } else {
            json::write_record(w, m);
          }
          w.end_object();
        }
      },
      message);
}

// Builds the alternative `index` of V in `out` by calling fn.template operator()<T>().
template <class V, class Fn, std::size_t... I>
bool with_alternative(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = fn.template operator()<std::variant_alternative_t<I, V>>(), true)
                     : false) ||
         ...);
  return ok;
}

template <class V>
bool read_message(json::Reader& r, V& out, std::span<const std::string_view> names) {
  std::size_t index = 0;
  bool object_form = false;
  if (!r.read_variant_name(names, index, object_form)) return false;
  auto read_alternative = [&]<class T>() -> bool {
    // Filled apart from `out`, so that a failed read leaves the caller's message as it was.
    T value{};
    constexpr Kind kind = Variant<T>::kind;
    if (!object_form) {
      // The bare name only stands for a variant without data.
      if constexpr (kind == Kind::Newtype) {
        return r.fail("invalid type: unit variant, expected newtype variant");
      } else if constexpr (kind == Kind::Struct) {
        return r.fail("invalid type: unit variant, expected struct variant");
      }
    } else {
      if constexpr (kind == Kind::Unit) {
        // A variant without data may also come as an object holding null: {"Ping":null} reads like
        // "Ping", although only the bare name is written.
        if (!r.read_unit()) return false;
      } else if constexpr (kind == Kind::Newtype) {
        if (!json::read_value(r, value.*(Variant<T>::member))) return false;
      } else {
        if (!json::read_record(r, value)) return false;
      }
      if (!r.end_variant_object()) return false;
    }
    out = std::move(value);
    return true;
  };
  return with_alternative<V>(index, read_alternative,
                             std::make_index_sequence<std::variant_size_v<V>>{});
}

// V is deduced from the function passed as `read`; T has to be named by the caller. finish() runs
// only after a successful read, so text left over after the message is an error too.
template <class T, class V>
std::expected<T, std::string> parse_whole(std::string_view text, bool (*read)(json::Reader&, V&)) {
  json::Reader r(text);
  T message;
  if (!read(r, message) || !r.finish()) return std::unexpected(r.error());
  return message;
}

}  // namespace

std::string_view request_name(const Request& request) {
  return kRequestNames[request.index()];
}
std::string_view response_name(const Response& response) {
  return kResponseNames[response.index()];
}

std::string serialize_request(const Request& request) {
  std::string out;
  out.reserve(64);
  write_message(out, request, kRequestNames);
  return out;
}

std::string serialize_response(const Response& response) {
  std::string out;
  out.reserve(64);
  write_message(out, response, kResponseNames);
  return out;
}

bool read_request(json::Reader& r, Request& out) {
  return read_message(r, out, kRequestNames);
}
bool read_response(json::Reader& r, Response& out) {
  return read_message(r, out, kResponseNames);
}

namespace {

// Notes which top-level keys the value of a SetConfig line named. Runs on a line that has
// parsed already, so it never meets an error it would have to report.
void note_config_shape(std::string_view text, req::SetConfig& request) {
  // Starts again at the beginning of the text, since the reader that parsed the request has
  // already consumed it.
  json::Reader in(text);
  std::size_t index = 0;
  bool object_form = false;
  if (!in.read_variant_name(kRequestNames, index, object_form) || !object_form) return;
  // The record reader also takes an array of field values. That form has no keys to compare, so
  // only the flag is cleared and first_missing_key stays empty.
  if (in.peek_ws() != '{') {
    request.sent_as_object = false;
    return;
  }
  // std::less<> allows lookups by the string_view names of the fields without building a
  // std::string for each.
  std::set<std::string, std::less<>> keys;
  if (!json::for_each_member(in, "a configuration", [&](const std::string& key) {
        keys.insert(key);
        return in.skip_value();
      })) {
    return;
  }
  // Goes through the fields in their declared order and stops at the first one not sent: for
  // fields a, b, c and keys a, c it notes b. Unknown keys do no harm, as only declared names are
  // looked up.
  std::apply(
      [&](const auto&... field) {
        (void)((!keys.contains(field.name) ? (request.first_missing_key = field.name, true)
                                           : false) ||
               ...);
      },
      json::Record<config::Config>::fields);
}

}  // namespace

namespace {

// Whether `text` is a SetConfig request (whatever follows its name).
bool names_set_config(std::string_view text) {
  json::Reader in(text);
  std::size_t index = 0;
  bool object_form = false;
  return in.read_variant_name(kRequestNames, index, object_form) &&
         kRequestNames[index] == "SetConfig";
}

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view text, bool* setting_refused) {
  json::Reader r(text);
  Request request;
  // The text has to be parsed completely before note_config_shape may run on it.
  if (!read_request(r, request) || !r.finish()) {
    // A value of the wrong kind is told by its key, in German: a setting in the words of the
    // settings, any other field by its name.
    if (r.mismatch() && names_set_config(text)) {
      // The flag is only ever raised here, so the caller must set it to false beforehand. An empty
      // path means that the configuration value itself was of the wrong kind, not one setting in
      // it.
      if (setting_refused && !r.mismatch()->path.empty()) *setting_refused = true;
      return std::unexpected(config::setting_mismatch_text(*r.mismatch()));
    }
    // Comes after the SetConfig case, which it would otherwise swallow. Faults without a mismatch,
    // such as a syntax error or a missing field, fall through to the reader's own text.
    if (r.mismatch() && !r.mismatch()->path.empty()) {
      return std::unexpected(fmt::format("Das Feld „{}“ {}.", r.mismatch()->path,
                                         json::mismatch_words(*r.mismatch())));
    }
    return std::unexpected(r.error());
  }
  if (auto* set = std::get_if<req::SetConfig>(&request)) note_config_shape(text, *set);
  return request;
}

// Unlike parse_request, it passes on the reader's text for a mismatch as well.
std::expected<Response, std::string> parse_response(std::string_view text) {
  return parse_whole<Response>(text, &read_response);
}

}  // namespace korvendal::ipc
