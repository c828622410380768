#pragma once
// The records of Nextcloud's Login Flow v2, read only, with the server's camelCase keys:
// `Init` (reply to the start request), its `Poll`, and `Raw` (reply to a confirmed poll).
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace korvendal::nextcloud::login {

struct Poll {
  std::string token;     // sent back with every poll
  std::string endpoint;  // absolute URL of the polls
  bool operator==(const Poll&) const = default;
};

struct Init {
  Poll poll;
  std::string login;  // the page the user confirms in a browser
  bool operator==(const Init&) const = default;
};

struct Raw {
  std::string server;
  std::string login_name;
  std::string app_password;
  bool operator==(const Raw&) const = default;
};

}  // namespace korvendal::nextcloud::login

template <>
struct korvendal::json::Record<korvendal::nextcloud::login::Poll> {
  using T = korvendal::nextcloud::login::Poll;
  static constexpr std::string_view name = "Poll";
  static constexpr auto fields =
      std::make_tuple(field("token", &T::token), field("endpoint", &T::endpoint));
};

template <>
struct korvendal::json::Record<korvendal::nextcloud::login::Init> {
  using T = korvendal::nextcloud::login::Init;
  static constexpr std::string_view name = "Init";
  static constexpr auto fields =
      std::make_tuple(field("poll", &T::poll), field("login", &T::login));
};

template <>
struct korvendal::json::Record<korvendal::nextcloud::login::Raw> {
  using T = korvendal::nextcloud::login::Raw;
  static constexpr std::string_view name = "Raw";
  static constexpr auto fields =
      std::make_tuple(field("server", &T::server), field("loginName", &T::login_name),
                      field("appPassword", &T::app_password));
};
