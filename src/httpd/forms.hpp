/*
 * Plain structs hold the decoded input of the site's routes, and a FormRecord specialization for
 * each struct says how it is filled: a constexpr tuple pairs every field name on the wire with a
 * pointer to the member that receives it. The reader works from that tuple, and the handlers then
 * get the finished struct by value. A new field therefore needs two edits, the member and its
 * tuple entry; with the entry left out the code still compiles and the member keeps its initial
 * value. The entry's kind (required, defaulted or optional) decides how an absent field is
 * treated.
 */
#pragma once
// Form and query records of the site's forms. Read with read_form<T>.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/form_reader.hpp"

namespace korvendal::httpd {

// POST /et-edit
struct EventTypeEditForm {
  // The zero is only the value before reading. It cannot serve as a sign of "not sent", since a
  // form may send 0 as well.
  std::uint64_t index = 0;
  std::string name;
  std::string path;
  // Listed as defaulted below, as is view_mode: an empty string may mean sent empty or not sent at
  // all, and the record cannot tell the two apart.
  std::string folder_filter;
  std::string view_mode;
  bool operator==(const EventTypeEditForm&) const = default;
};

// GET /et-edit; POST /et-remove, /hol-toggle, /hol-remove
struct IndexForm {
  std::uint64_t index = 0;
  bool operator==(const IndexForm&) const = default;
};

// POST /hol-fill
struct YearForm {
  // Signed and bounded only by its type, so negative or far-off years fit; a narrower range has to
  // be checked after reading.
  std::int32_t year = 0;
  bool operator==(const YearForm&) const = default;
};

// GET /nc-browse
struct BrowseQuery {
  std::string path;
  bool operator==(const BrowseQuery&) const = default;
};

// POST /ha-set-dashboard
struct DashboardForm {
  std::string dashboard;
  bool operator==(const DashboardForm&) const = default;
};

// The specialization must be visible before anything instantiates FormRecord for this type, which
// is why it stands in the same header as the struct.
template <>
struct FormRecord<EventTypeEditForm> {
  using T = EventTypeEditForm;
  // A tuple rather than an array, because the member pointers differ in type: index is a 64-bit
  // number, the others are strings.
  static constexpr auto fields = std::make_tuple(
      form_required("index", &T::index), form_required("name", &T::name),
      form_required("path", &T::path), form_defaulted("folder_filter", &T::folder_filter),
      form_defaulted("view_mode", &T::view_mode));
};

template <>
struct FormRecord<IndexForm> {
  static constexpr auto fields = std::make_tuple(form_required("index", &IndexForm::index));
};

template <>
struct FormRecord<YearForm> {
  static constexpr auto fields = std::make_tuple(form_required("year", &YearForm::year));
};

template <>
struct FormRecord<BrowseQuery> {
  // Defaulted, so a bare "/nc-browse" is accepted and arrives with an empty path.
  static constexpr auto fields = std::make_tuple(form_defaulted("path", &BrowseQuery::path));
};

template <>
struct FormRecord<DashboardForm> {
  static constexpr auto fields =
      std::make_tuple(form_required("dashboard", &DashboardForm::dashboard));
};

// POST /settings: every field optional; a check box counts as sent whatever its value.
struct SettingsForm {
  // None means the field was not sent, which differs from a field sent empty or as 0. For a check
  // box test has_value() and not the text, since browsers leave an unticked box out of the form.
  std::optional<std::uint16_t> https_port;
  std::optional<std::uint8_t> concurrency;
  // The byte holds 0 to 255, but the rule allows 0 to 23. So 256 already fails in the reader,
  // while 24 fits here and has to be refused later.
  std::optional<std::uint8_t> window_hour;
  std::optional<std::string> nc_server_url;
  std::optional<std::string> cache_path;
  // A double so that fractions such as 0.5 fit; the type sets no lower bound, and negative values
  // fit too.
  std::optional<double> cache_upper_gib;
  std::optional<double> cache_lower_gib;
  std::optional<std::uint8_t> cache_weight_age;
  std::optional<std::uint8_t> cache_weight_usage;
  std::optional<std::uint64_t> cache_fill_hours;
  std::optional<std::string> update_dir;
  std::optional<std::string> update_remote_url;
  std::optional<std::string> autoradio;
  std::optional<std::string> auto_install;
  std::optional<std::string> verify_checksum;
  std::optional<std::string> update_channel;
  std::optional<std::string> auto_mount;
  std::optional<std::string> ha_url;
  std::optional<std::string> ha_dashboard;
  std::optional<std::string> ha_username;
  std::optional<std::string> ha_password;
  std::optional<std::string> ha_button_label;
  std::optional<std::string> ha_kiosk;
  // Compares member by member. None is unequal to an optional holding an empty string, and a NaN
  // in one of the GiB fields makes a record unequal even to itself.
  bool operator==(const SettingsForm&) const = default;
};

// POST /setup
struct SetupForm {
  std::string password;
  bool operator==(const SetupForm&) const = default;
};

// POST /et-add
struct EventTypeForm {
  std::string name;
  std::string path;
  std::string folder_filter;
  std::string view_mode;
  bool operator==(const EventTypeForm&) const = default;
};

// POST /hol-add
struct HolidayForm {
  std::string name;
  // Kept as the text that was sent; nothing in this record checks that it is a date.
  std::string date;
  bool operator==(const HolidayForm&) const = default;
};

// POST /nc-mktrigger, /nc-bulktrigger
struct TriggerForm {
  std::string path;
  std::string ext;
  bool operator==(const TriggerForm&) const = default;
};

// POST /nc-bulkrename, /nc-rmtrigger
struct PathForm {
  std::string path;
  bool operator==(const PathForm&) const = default;
};

// GET /files
struct FilesQuery {
  std::string root;
  std::string path;
  bool operator==(const FilesQuery&) const = default;
};

// POST /nc-poll
struct PollForm {
  std::string token;
  std::string endpoint;
  bool operator==(const PollForm&) const = default;
};

}  // namespace korvendal::httpd

// The namespace is closed by now, so the specializations from here on name it in full. This is the
// one record with a value_refusal of its own, which is only declared here.
template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::SettingsForm> {
  using T = korvendal::httpd::SettingsForm;
  // A number the form cannot take, refused in the words of its setting's rule, as SetConfig
  // refuses it ("… (update.window_hour): 256 – erlaubt sind 0 bis 23."); none for the other
  // errors of the reader. `body` is the form as sent, `error` the reader's error.
  static std::optional<std::string> value_refusal(std::string_view body, std::string_view error);
  // Each entry is form_optional, matching the std::optional members, so a form that sends only
  // part of the settings still reads.
  static constexpr auto fields = std::make_tuple(
      form_optional("https_port", &T::https_port), form_optional("concurrency", &T::concurrency),
      form_optional("window_hour", &T::window_hour),
      form_optional("nc_server_url", &T::nc_server_url),
      form_optional("cache_path", &T::cache_path),
      form_optional("cache_upper_gib", &T::cache_upper_gib),
      form_optional("cache_lower_gib", &T::cache_lower_gib),
      form_optional("cache_weight_age", &T::cache_weight_age),
      form_optional("cache_weight_usage", &T::cache_weight_usage),
      form_optional("cache_fill_hours", &T::cache_fill_hours),
      form_optional("update_dir", &T::update_dir),
      form_optional("update_remote_url", &T::update_remote_url),
      form_optional("autoradio", &T::autoradio), form_optional("auto_install", &T::auto_install),
      form_optional("verify_checksum", &T::verify_checksum),
      form_optional("update_channel", &T::update_channel),
      form_optional("auto_mount", &T::auto_mount), form_optional("ha_url", &T::ha_url),
      form_optional("ha_dashboard", &T::ha_dashboard),
      form_optional("ha_username", &T::ha_username), form_optional("ha_password", &T::ha_password),
      form_optional("ha_button_label", &T::ha_button_label),
      form_optional("ha_kiosk", &T::ha_kiosk));
};

template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::SetupForm> {
  // Required means the field must be sent, not that it has text: setup_password itself refuses a
  // blank one with 400.
  static constexpr auto fields =
      std::make_tuple(form_required("password", &korvendal::httpd::SetupForm::password));
};

template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::EventTypeForm> {
  using T = korvendal::httpd::EventTypeForm;
  // Unlike EventTypeEditForm, name and path are defaulted here too, so a missing name reaches the
  // handler as an empty string and not as a reader error.
  static constexpr auto fields =
      std::make_tuple(form_defaulted("name", &T::name), form_defaulted("path", &T::path),
                      form_defaulted("folder_filter", &T::folder_filter),
                      form_defaulted("view_mode", &T::view_mode));
};

template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::HolidayForm> {
  using T = korvendal::httpd::HolidayForm;
  static constexpr auto fields =
      std::make_tuple(form_required("name", &T::name), form_required("date", &T::date));
};

template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::TriggerForm> {
  using T = korvendal::httpd::TriggerForm;
  static constexpr auto fields =
      std::make_tuple(form_required("path", &T::path), form_required("ext", &T::ext));
};

template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::PathForm> {
  static constexpr auto fields =
      std::make_tuple(form_required("path", &korvendal::httpd::PathForm::path));
};

template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::FilesQuery> {
  using T = korvendal::httpd::FilesQuery;
  // A plain "/files" gives two empty strings, while "/files?root=cache" fills root and leaves path
  // empty.
  static constexpr auto fields =
      std::make_tuple(form_defaulted("root", &T::root), form_defaulted("path", &T::path));
};

template <>
struct korvendal::httpd::FormRecord<korvendal::httpd::PollForm> {
  using T = korvendal::httpd::PollForm;
  static constexpr auto fields =
      std::make_tuple(form_required("token", &T::token), form_required("endpoint", &T::endpoint));
};
