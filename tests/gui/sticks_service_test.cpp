// The stick panel against the real service started in-process (same start-up as --daemon) on
// a fixture machine: a fake /sys/block, a mount table that fake mount/umount programs edit.
// The window mounts the stick, shows it with its entries, and ejects it.
// The service's headers come before Qt's: Qt defines `slots` as a macro.
#include "../daemon/harness.hpp"
#include "../daemon/stick_machine.hpp"
#include "daemon/server.hpp"
#include "daemon/services_real.hpp"

#include <QTest>
#include <filesystem>
#include <fstream>

#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

namespace fs = std::filesystem;

TEST(SticksAgainstTheService, MountShowEntriesAndEject) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ensure_application();
  daemon::testing::TempDir tmp;
  daemon::testing::StickMachine machine{tmp.path()};
  daemon::testing::Harness h{tmp.path()};
  config::Config c;
  c.auto_mount = false;
  ASSERT_TRUE(h.store_config(c, tmp.path() / "cache"));
  machine.add_disk("sdb", true, {"sdb1"});
  daemon::Options o;
  o.services = std::make_shared<daemon::RealModules>(machine.host);
  o.start_watcher = false;
  o.start_scheduler = false;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  ::setenv("KORVENDAL_SOCKET", h.socket_path.c_str(), 1);
  set_gui_config_path(tmp.path() / "window" / "config.json");

  auto session = GuiSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  AppWindow& w = (*session)->window();
  Controller& controller = (*session)->controller();
  EXPECT_FALSE(w.usb_ready());
  EXPECT_EQ(w.storage_status_text(), "");

  const std::string mount = (machine.media / "sdb1").string();
  w.request_mount_usb();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.usb_action_text().isEmpty(); }, 10'000));
  EXPECT_EQ(w.usb_action_text(), "USB eingebunden.");
  EXPECT_TRUE(w.usb_ready());
  EXPECT_EQ(w.storage_status_text().toStdString(), mount + " (vfat)");

  // The refresh lists it and hands its entries to the event list.
  fs::create_directories(mount + "/2026-01-04 Messe");
  gui_stick_refresh_tick(controller);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.usb_devices().size() == 1; }, 10'000));
  EXPECT_EQ(w.usb_devices().front().toStdString(), mount);
  std::optional<std::vector<std::string>> names;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (names = controller.shared.stick_names->take()).has_value(); }));
  EXPECT_EQ(*names, std::vector<std::string>{"2026-01-04 Messe"});

  w.set_usb_action_text("");
  w.eject_usb();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.usb_action_text().isEmpty(); }, 10'000));
  EXPECT_EQ(w.usb_action_text(), "USB-Speicher kann jetzt abgezogen werden.");
  EXPECT_NE(machine.calls().find("umount -- " + mount), std::string::npos);
  gui_stick_refresh_tick(controller);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.usb_ready(); }, 10'000));
  EXPECT_TRUE(w.usb_devices().isEmpty());
  EXPECT_EQ(w.storage_status_text(), "");

  // Ejecting again: the service's refusal, in the window's words.
  w.set_usb_action_text("");
  w.eject_usb();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.usb_action_text().isEmpty(); }, 10'000));
  EXPECT_EQ(w.usb_action_text(), "Kein USB-Speicher zum Auswerfen.");

  session->reset();
  testing::settle();
  testing::drop_config_path();
  h.stop();
}

}  // namespace
}  // namespace korvendal::gui
