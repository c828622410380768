/*
 * Checks the texts and inputs for choosing a Home Assistant dashboard: the row made for each
 * dashboard, the count and loading messages, and the login values, where blank fields fall back to
 * the stored configuration.
 */
#include "gui/logic/dashboards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvendal;
using namespace korvendal::gui::logic;

TEST(Dashboards, RowsInServerOrder) {
  // Two dashboards share a title, so the path in parentheses tells them apart; an empty title
  // leaves the path alone as the text.
  const std::vector<homeassistant::HaDashboard> list{
      {"Küche", "dashboard-kueche"}, {"", "lovelace-kiosk"}, {"Küche", "kueche-2"}};
  EXPECT_EQ(dashboard_rows(list),
            (std::vector<DashboardRow>{{"Küche  (dashboard-kueche)", "dashboard-kueche"},
                                       {"lovelace-kiosk", "lovelace-kiosk"},
                                       {"Küche  (kueche-2)", "kueche-2"}}));
  EXPECT_TRUE(dashboard_rows({}).empty());
}

TEST(Dashboards, CountTexts) {
  EXPECT_EQ(dashboards_found_text(0), "Keine Dashboards gefunden.");
  EXPECT_EQ(dashboards_found_text(1), "1 Dashboard(s) gefunden.");
  EXPECT_EQ(dashboards_found_text(12), "12 Dashboard(s) gefunden.");
  EXPECT_EQ(kLoadingDashboardsText, "Lade Dashboards \u2026");
}

TEST(Dashboards, LoginInputsFallBackToTheStoredValues) {
  config::HomeAssistant stored;
  stored.url = "http://ha.local:8123";
  stored.username = "kiosk";
  stored.password = "gespeichert";
  EXPECT_EQ(ha_login_inputs("", "", "", stored),
            (HaLogin{"http://ha.local:8123", "kiosk", "gespeichert"}));
  // A no-break space and a tab count as blank too, so both fields take the stored value.
  EXPECT_EQ(ha_login_inputs(" \u00a0", "\t", "", stored),
            (HaLogin{"http://ha.local:8123", "kiosk", "gespeichert"}));
  // URL and user name are trimmed, but the password keeps its blanks, as they may belong to it.
  EXPECT_EQ(ha_login_inputs(" https://ha.example ", " admin ", " neu ", stored),
            (HaLogin{"https://ha.example", "admin", " neu "}));
  // A password of blanks is a typed password.
  EXPECT_EQ(ha_login_inputs("", "", " ", stored).password, " ");
}
