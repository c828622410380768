/*
 * Lets a test load the stored settings, change the copy and write it back between requests. The
 * requests log in with kPageUser, whose password part must equal kPagePassword, the one the site
 * is set up with.
 */
#pragma once
// Shared bits of the page tests: a site with a password, form posts with the right
// credentials, and small text helpers.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "site_harness.hpp"

namespace korvendal::httpd::test {

inline constexpr char kPagePassword[] = "geheim";
inline constexpr char kPageUser[] = "admin:geheim";

inline SiteHarnessOptions page_options() {
  SiteHarnessOptions o;
  o.password = kPagePassword;
  o.site.login_delay_unit = std::chrono::milliseconds(1);
  o.site.login_delay_cap = std::chrono::milliseconds(4);
  return o;
}

inline HttpResult post_form(Client& client, const std::string& target, const std::string& body) {
  HttpCall call;
  call.method = "POST";
  call.target = target;
  call.body = body;
  call.user_password = kPageUser;
  return client.call(call);
}

inline HttpResult get_page(Client& client, const std::string& target) {
  return client.get(target, kPageUser);
}

// The cast lets callers pass a const site. A failed load is recorded as a test failure and yields
// default settings.
inline config::Config stored(const SiteHarness& site) {
  auto c = config::load_config(const_cast<SiteHarness&>(site).config_file());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? *c : config::Config{};
}

// A failed assertion returns from this function only; the calling test carries on.
inline void store(SiteHarness& site, const config::Config& c) {
  auto saved = config::save_config(c, site.config_file());
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace korvendal::httpd::test
