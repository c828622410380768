#pragma once
// The two messages of the service's socket: a client sends one `Request`, the
// service answers with one `Response`. Both are tagged unions whose variant
// names (and order) are part of the protocol; each is one compact JSON line.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "json/json.hpp"
#include "records/records.hpp"

namespace korvendal::ipc {

using records::CopyStatus;
using records::FreeItem;
using records::UsbInfo;

// What a peer other than root reads in `passwords.https_hash` of `GetConfig` when a hash is
// stored: that one is set, never the hash. A SetConfig keeps the stored hashes whatever it
// carries, so the marker sent back changes nothing.
inline constexpr std::string_view kHashSetMarker = "(gesetzt)";

// Order in which a free-space plan takes the entries of a stick.
enum class FreeStrategy { OldestEvent, EarliestCopied };

namespace req {
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Version {
  bool operator==(const Version&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct ListUsb {
  bool operator==(const ListUsb&) const = default;
};
struct FreePlan {
  std::string root;
  std::uint64_t needed = 0;
  FreeStrategy strategy = FreeStrategy::OldestEvent;
  bool operator==(const FreePlan&) const = default;
};
struct ListStick {
  std::string root;
  bool operator==(const ListStick&) const = default;
};
struct Delete {
  std::string root;
  std::vector<std::string> names;
  bool operator==(const Delete&) const = default;
};
struct FormatUsb {
  std::string device;
  std::string label;
  bool operator==(const FormatUsb&) const = default;
};
struct Copy {
  std::string source_dir;
  std::string target_root;
  std::string album;
  std::vector<std::string> files;
  bool autoradio = false;
  bool operator==(const Copy&) const = default;
};
struct CopyEvent {
  std::string event_path;
  std::string target_root;
  std::string album;
  bool autoradio = false;
  bool operator==(const CopyEvent&) const = default;
};
struct GetConfig {
  bool operator==(const GetConfig&) const = default;
};
struct SetConfig {
  SetConfig() = default;
  explicit SetConfig(config::Config c) : config(std::move(c)) {}
  config::Config config;
  // How the request line carried the configuration, noted by parse_request (not part of
  // the message; a request built in memory counts as whole): whether the value was an
  // object, and the first top-level key of the configuration that it left out ("" when
  // none). The reader gives missing keys their defaults, so only these tell a whole
  // configuration from a stray or cut-down one.
  bool sent_as_object = true;
  std::string first_missing_key;
  bool operator==(const SetConfig& o) const { return config == o.config; }
};
struct SetPassword {
  bool gui = false;
  std::string password;
  bool operator==(const SetPassword&) const = default;
};
struct ApplyUpdate {
  bool operator==(const ApplyUpdate&) const = default;
};
struct FillCache {
  bool operator==(const FillCache&) const = default;
};
struct CancelCopy {
  bool rollback = false;
  bool operator==(const CancelCopy&) const = default;
};
struct Eject {
  std::string mountpoint;
  bool operator==(const Eject&) const = default;
};
struct MountUsb {
  bool operator==(const MountUsb&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace req

using Request =
    std::variant<req::Ping, req::Version, req::Status, req::ListUsb, req::FreePlan, req::ListStick,
                 req::Delete, req::FormatUsb, req::Copy, req::CopyEvent, req::GetConfig,
                 req::SetConfig, req::SetPassword, req::ApplyUpdate, req::FillCache,
                 req::CancelCopy, req::Eject, req::MountUsb, req::Shutdown>;

inline constexpr std::array<std::string_view, 19> kRequestNames{
    "Ping",      "Version",    "Status",    "ListUsb",   "FreePlan",  "ListStick",   "Delete",
    "FormatUsb", "Copy",       "CopyEvent", "GetConfig", "SetConfig", "SetPassword", "ApplyUpdate",
    "FillCache", "CancelCopy", "Eject",     "MountUsb",  "Shutdown"};

namespace resp {
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Version {
  std::string version;
  bool operator==(const Version&) const = default;
};
struct Usb {
  std::vector<UsbInfo> media;
  bool operator==(const Usb&) const = default;
};
struct FreePlan {
  std::vector<FreeItem> items;
  bool operator==(const FreePlan&) const = default;
};
struct StickItems {
  std::vector<FreeItem> items;
  bool operator==(const StickItems&) const = default;
};
using Deleted = records::Deleted;
struct Formatted {
  std::string text;
  bool operator==(const Formatted&) const = default;
};
using CopyResult = records::CopyResult;
struct Config {
  config::Config config;
  bool operator==(const Config&) const = default;
};
struct Status {
  records::ServiceStatus status;
  bool operator==(const Status&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace resp

using Response = std::variant<resp::Pong, resp::Version, resp::Usb, resp::FreePlan,
                              resp::StickItems, resp::Deleted, resp::Formatted, resp::CopyResult,
                              resp::Config, resp::Status, resp::Ok, resp::Error>;

inline constexpr std::array<std::string_view, 12> kResponseNames{
    "Pong",      "Version",    "Usb",    "FreePlan", "StickItems", "Deleted",
    "Formatted", "CopyResult", "Config", "Status",   "Ok",         "Error"};

// The variant name of a message ("Ping", "Error", …).
std::string_view request_name(const Request& request);
std::string_view response_name(const Response& response);

// Compact JSON text of a message, without a line end.
std::string serialize_request(const Request& request);
std::string serialize_response(const Response& response);

// Reads one whole message (only white space may follow). The error is the JSON
// reader's message with " at line L column C", without kInvalidRequest (the service puts it in
// front). A field of the wrong kind or beyond its width is named in German instead: a SetConfig's
// setting in the words every door refuses it with, any other field by its name;
// `setting_refused` (when given) is set for the setting, so that the service also logs the
// configuration it did not store.
std::expected<Request, std::string> parse_request(std::string_view text,
                                                  bool* setting_refused = nullptr);
std::expected<Response, std::string> parse_response(std::string_view text);

// Reads one message at the reader's position (for callers that embed one).
bool read_request(json::Reader& r, Request& out);
bool read_response(json::Reader& r, Response& out);

// What every Error that answers a line the service cannot take as a request begins with, whatever
// the reason (a line that does not read, a value beyond its field's width, a value of the wrong
// kind, a request the service refuses to take at all); the words that follow name the field and
// the rule.
inline constexpr std::string_view kInvalidRequest = "ungültige Anfrage: ";

// Shorthand for the reply every failing arm gives.
inline Response error_response(std::string message) {
  return resp::Error{std::move(message)};
}

}  // namespace korvendal::ipc

// Enumeration names and the field lists of the variants with fields, in wire order.
template <>
struct korvendal::json::Enum<korvendal::ipc::FreeStrategy> {
  static constexpr std::array<std::string_view, 2> names{"OldestEvent", "EarliestCopied"};
};

#define KV_IPC_RECORD(NS, T, EXPECTING, ...)                     \
  template <>                                                    \
  struct korvendal::json::Record<korvendal::ipc::NS::T> {        \
    using R = korvendal::ipc::NS::T;                             \
    static constexpr std::string_view name = #T;                 \
    static constexpr std::string_view expecting = EXPECTING;     \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

KV_IPC_RECORD(req, FreePlan, "struct variant Request::FreePlan", field("root", &R::root),
              field("needed", &R::needed), field("strategy", &R::strategy))
KV_IPC_RECORD(req, ListStick, "struct variant Request::ListStick", field("root", &R::root))
KV_IPC_RECORD(req, Delete, "struct variant Request::Delete", field("root", &R::root),
              field("names", &R::names))
KV_IPC_RECORD(req, FormatUsb, "struct variant Request::FormatUsb", field("device", &R::device),
              field("label", &R::label))
KV_IPC_RECORD(req, Copy, "struct variant Request::Copy", field("source_dir", &R::source_dir),
              field("target_root", &R::target_root), field("album", &R::album),
              field("files", &R::files), field("autoradio", &R::autoradio))
KV_IPC_RECORD(req, CopyEvent, "struct variant Request::CopyEvent",
              field("event_path", &R::event_path), field("target_root", &R::target_root),
              field("album", &R::album), field("autoradio", &R::autoradio))
KV_IPC_RECORD(req, SetPassword, "struct variant Request::SetPassword", field("gui", &R::gui),
              field("password", &R::password))
KV_IPC_RECORD(req, CancelCopy, "struct variant Request::CancelCopy",
              field("rollback", &R::rollback))
KV_IPC_RECORD(req, Eject, "struct variant Request::Eject", field("mountpoint", &R::mountpoint))

#undef KV_IPC_RECORD
