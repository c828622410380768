// After-load decisions and the page scripts, without the engine.
#include <gtest/gtest.h>

#include "browser/page_logic.hpp"
#include "browser/page_scripts.hpp"

namespace korvendal::browser {
namespace {

// A port of -1 stands for the scheme's default, so http with -1 equals a configured 80 and https
// with -1 equals 443. The login may move up from http to https only between the default ports: 80
// to 443 passes, while 80 to 8443 and 8123 to 443 do not. 8123 to 8123 also passes, because there
// the port is unchanged. Equal origins are still refused when the scheme is ftp.
TEST(LoginOrigin, OnlyTheConfiguredOriginOrItsHttpsForm) {
  struct Case {
    Origin page, configured;
    bool allowed;
  };
  const Case cases[] = {
      {{"http", "127.0.0.1", 8123}, {"http", "127.0.0.1", 8123}, true},
      {{"http", "ha.local", -1}, {"http", "ha.local", 80}, true},
      {{"http", "127.0.0.1", 8124}, {"http", "127.0.0.1", 8123}, false},   // another port
      {{"http", "127.0.0.2", 8123}, {"http", "127.0.0.1", 8123}, false},   // another host
      {{"http", "127.0.0.1", 8123}, {"https", "127.0.0.1", 8123}, false},  // downgrade
      {{"https", "127.0.0.1", 8123}, {"http", "127.0.0.1", 8123}, true},   // https form
      {{"https", "ha.local", -1}, {"http", "ha.local", -1}, true},         // 80 → 443
      {{"https", "ha.local", 443}, {"http", "ha.local", 80}, true},
      {{"https", "ha.local", 8443}, {"http", "ha.local", -1}, false},
      {{"https", "ha.local", 443}, {"http", "ha.local", 8123}, false},
      {{"https", "ha.local", -1}, {"https", "ha.local", 443}, true},
      {{"data", "", -1}, {"http", "", -1}, false},
      {{"ftp", "ha.local", -1}, {"ftp", "ha.local", -1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.scheme + "://" + c.page.host + ":" + std::to_string(c.page.port) + " vs " +
                 c.configured.scheme + "://" + c.configured.host + ":" +
                 std::to_string(c.configured.port));
    EXPECT_EQ(login_allowed(c.page, c.configured), c.allowed);
  }
}

// The counter belongs to the caller and is passed by reference. kiosk_action raises it with each
// return to the dashboard, and the caller sets it back to 0 once the user acts. Without that
// limit, a dashboard that redirects to another host would bounce for ever.
TEST(Kiosk, HidesOnTheHostReturnsFromElsewhereAndGivesUpAfterThree) {
  int returns = 0;
  const std::optional<std::string> ha = "127.0.0.1";
  EXPECT_EQ(kiosk_action(true, ha, "127.0.0.1", returns), KioskAction::HideChrome);
  EXPECT_EQ(kiosk_action(false, ha, "127.0.0.2", returns), KioskAction::Nothing);
  EXPECT_EQ(kiosk_action(true, std::nullopt, "127.0.0.2", returns), KioskAction::Nothing);
  // An empty configured host must not match a page without a host, or chrome would be hidden on a
  // page that is not the dashboard.
  EXPECT_EQ(kiosk_action(true, std::string(), "", returns), KioskAction::Nothing);
  EXPECT_EQ(returns, 0);
  for (int i = 1; i <= kMaxReturnsInARow; ++i) {
    EXPECT_EQ(kiosk_action(true, ha, "127.0.0.2", returns), KioskAction::ReturnToDashboard);
    EXPECT_EQ(returns, i);
  }
  EXPECT_EQ(kiosk_action(true, ha, "", returns), KioskAction::Nothing);  // given up
  EXPECT_EQ(kiosk_action(true, ha, "127.0.0.1", returns), KioskAction::HideChrome);
  returns = 0;  // the user opened an address or followed a link
  EXPECT_EQ(kiosk_action(true, ha, "127.0.0.2", returns), KioskAction::ReturnToDashboard);
}

TEST(Texts, CrashAndScriptFailures) {
  EXPECT_EQ(crash_status_text(termination_reason(3, 9)),
            "Seiten-Prozess abgestürzt: abgebrochen (Code 9)\n\u201EÖffnen\u201C lädt neu.");
  // An empty text means the script ran through, and any other text is the failure itself. No
  // result at all counts as a failure too, so a script that never answered is not taken for a
  // success.
  EXPECT_EQ(script_failure(std::string()), std::nullopt);
  EXPECT_EQ(script_failure(std::string("ReferenceError: x")), "ReferenceError: x");
  EXPECT_TRUE(script_failure(std::nullopt).has_value());
}

TEST(Scripts, ValuesInsertedOnceAsLiterals) {
  // Placeholders inside a value are not searched again.
  EXPECT_EQ(
      fill_placeholders("u=__USER__;p=__PASS__;", "__USER__", "\"__PASS__\"", "__PASS__", "\"x\""),
      "u=\"__PASS__\";p=\"x\";");
  // The "<" is escaped so that a value cannot close a script element, and U+2028 and U+2029
  // because older JavaScript ends a line at them, even inside a string.
  EXPECT_EQ(js_string_literal("a\"b\\c</script>\u2028\u2029"),
            "\"a\\\"b\\\\c\\u003c/script>\\u2028\\u2029\"");
  // The user name is itself a placeholder. It must survive as text, and the password must stay
  // inside its quotes instead of becoming code.
  const std::string s = auto_login_script("__PASS__", "+alert(1)+");
  EXPECT_NE(s.find("var user = \"__PASS__\";"), std::string::npos) << s;
  EXPECT_NE(s.find("var pass = \"+alert(1)+\";"), std::string::npos) << s;
  EXPECT_EQ(s.find("__USER__"), std::string::npos);
  const std::string w = wrap_script("x();");
  EXPECT_NE(w.find("catch (e)"), std::string::npos);
  EXPECT_NE(w.find("x();"), std::string::npos);
  EXPECT_EQ(kiosk_script().find("__"), std::string::npos);
}

}  // namespace
}  // namespace korvendal::browser
