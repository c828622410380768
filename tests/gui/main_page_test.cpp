// The main page's QML against a window object the test fills: which parts of the USB panel
// exist in which order and which buttons are enabled, the stick chooser's index, the type
// chips, the tooltips of the header buttons and the format dialog. Offscreen, real QML module.
#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <filesystem>

#include "gui/window.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

QQuickItem* find_item(QQuickItem* root, const QString& name) {
  if (root == nullptr) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = find_item(child, name)) return found;
  return nullptr;
}

class MainPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ensure_application();
    window_ = std::make_unique<AppWindow>();
    auto host = app_window_init(*window_);
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
    host_.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.window));
    window_->set_event_type_names({"Gottesdienste", "Konferenzen"});
    settle();
  }
  void TearDown() override {
    window_->tear_down();
    host_.engine.reset();
    window_.reset();
  }
  // Until the window has drawn a frame with what changed before (its layouts polished).
  void settle() { ASSERT_TRUE(testing::frame_drawn(host_.window)) << "no frame was drawn"; }
  QQuickItem* item(const QString& name) { return find_item(host_.window->contentItem(), name); }
  // The names of the USB panel's present cells, top to bottom.
  QStringList panel_cells() {
    QStringList out;
    for (QQuickItem* child : item("usbPanelColumn")->childItems())
      if (child->isVisible()) out.push_back(child->objectName());
    return out;
  }
  bool enabled(const QString& name) { return item(name)->isEnabled(); }
  QPointF scene_pos(QQuickItem* i) { return i->mapToScene(QPointF(0, 0)); }

  std::unique_ptr<AppWindow> window_;
  WindowHost host_;
};

TEST_F(MainPageTest, UsbPanelStateTable) {
  const QString long_text =
      "Einbinden fehlgeschlagen: mount: /run/media/korvendal/sdb1: wrong fs type, bad option, "
      "bad superblock on /dev/sdb1, missing codepage or helper program";
  struct Case {
    const char* what;
    bool ready;
    QStringList devices;
    bool format_running;
    bool copy_active;
    QString action;
    QStringList cells;
    // free space, format, eject, copy, completeness
    std::array<bool, 5> enabled;
  };
  const QStringList fixed_top{"usbPanelTitle", "storageLine"};
  const QStringList buttons{"usbPanelSpacer", "freeSpaceButton", "formatButton", "ejectButton"};
  const Case cases[] = {
      {"no stick",
       false,
       {},
       false,
       false,
       "",
       fixed_top + QStringList{"stickPromptCell", "mountButtonCell"} + buttons,
       {false, false, false, false, false}},
      {"one stick",
       true,
       {"/m/A"},
       false,
       false,
       "",
       fixed_top + buttons,
       {true, true, true, true, true}},
      {"two sticks",
       true,
       {"/m/A", "/m/B"},
       false,
       false,
       "",
       fixed_top + QStringList{"stickChooserCell"} + buttons,
       {true, true, true, true, true}},
      {"two sticks, none chosen",
       false,
       {"/m/A", "/m/B"},
       false,
       false,
       "",
       fixed_top + QStringList{"stickChooserCell", "stickPromptCell", "mountButtonCell"} + buttons,
       {false, false, false, false, false}},
      // A format owns the stick from the confirmation on: no stick action, and the stick it
      // unmounted is no missing stick (no prompt, no mount offered).
      {"format running",
       true,
       {"/m/A"},
       true,
       false,
       "Formatiere USB-Speicher …",
       fixed_top + buttons + QStringList{"stickActionCell"},
       {false, false, false, false, false}},
      {"format running, its stick unmounted",
       false,
       {},
       true,
       false,
       "Formatiere USB-Speicher …",
       fixed_top + buttons + QStringList{"stickActionCell"},
       {false, false, false, false, false}},
      {"copy running",
       true,
       {"/m/A"},
       false,
       true,
       "",
       fixed_top + buttons,
       {true, true, false, true, true}},
      {"long action text",
       true,
       {"/m/A"},
       false,
       false,
       long_text,
       fixed_top + buttons + QStringList{"stickActionCell"},
       {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_->set_usb_ready(c.ready);
    window_->set_storage_status_text("/m/A (vfat)");
    window_->set_usb_devices(c.devices);
    window_->set_format_running(c.format_running);
    window_->set_copy_active(c.copy_active);
    window_->set_usb_action_text(c.action);
    settle();
    EXPECT_EQ(panel_cells(), c.cells);
    const std::array<bool, 5> got{enabled("freeSpaceButton"), enabled("formatButton"),
                                  enabled("ejectButton"), enabled("copyButton"),
                                  item("completenessButton")->property("buttonEnabled").toBool()};
    EXPECT_EQ(got, c.enabled);
    // Every cell at x 14, 232 wide, 8 apart; the buttons 24 below the part above the spacer.
    QQuickItem* panel = item("usbPanel");
    double bottom = -1;
    for (const QString& name : c.cells) {
      QQuickItem* cell = item(name);
      const QPointF p = cell->mapToItem(panel, QPointF(0, 0));
      EXPECT_EQ(p.x(), 14) << name.toStdString();
      EXPECT_EQ(cell->width(), 232) << name.toStdString();
      if (bottom >= 0) {
        EXPECT_EQ(p.y(), bottom + 8) << name.toStdString();
      }
      bottom = p.y() + cell->height();
    }
    EXPECT_EQ(item(c.cells.first())->mapToItem(panel, QPointF(0, 0)).y(), 14);
    EXPECT_EQ(item("storageLine")->property("text").toString(),
              c.format_running ? "⟳ Formatierung läuft – bitte nicht abziehen"
              : c.ready        ? "● /m/A (vfat)"
                               : "○ Kein Speicher");
    EXPECT_EQ(item("storageLine")->property("color").value<QColor>(),
              QColor(c.ready && !c.format_running ? "#5fd35f" : "#d3d35f"));
    if (!c.action.isEmpty()) {
      QQuickItem* text = item("stickActionText");
      EXPECT_EQ(text->property("text").toString(), c.action);
      if (c.action == long_text) {
        EXPECT_GT(text->height(), 40);
      }
    }
  }
  EXPECT_EQ(item("usbPanel")->width(), 260);
  EXPECT_EQ(item("headerBar")->height(), 44);
}

TEST_F(MainPageTest, ChooserRaisesThePickAndFollowsTheIndexAcrossNewLists) {
  QList<int> picks;
  window_->set_select_usb_device_handler([&](int i) { picks.push_back(i); });
  window_->set_usb_ready(true);
  window_->set_usb_devices({"/m/A", "/m/B"});
  window_->set_usb_device_index(0);
  settle();
  QQuickItem* chooser = item("stickChooser");
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->property("count").toInt(), 2);
  EXPECT_EQ(chooser->property("currentText").toString(), "/m/A");

  // A user pick: the combo box takes the index, then reports it.
  chooser->setProperty("currentIndex", 1);
  QMetaObject::invokeMethod(chooser, "activated", Q_ARG(int, 1));
  settle();
  EXPECT_EQ(picks, QList<int>{1});
  EXPECT_EQ(window_->usb_device_index(), 1);

  // A refresh with a new list of the same sticks (and with a third one) keeps the index.
  window_->set_usb_devices({"/m/A", "/m/B", "/m/C"});
  settle();
  EXPECT_EQ(chooser->property("currentIndex").toInt(), 1);
  window_->set_usb_devices({"/m/C", "/m/B"});
  settle();
  EXPECT_EQ(chooser->property("currentIndex").toInt(), 1);
  EXPECT_EQ(chooser->property("currentText").toString(), "/m/B");
  // The controller moves the index: the chooser follows; no pick is reported.
  window_->set_usb_device_index(0);
  settle();
  EXPECT_EQ(chooser->property("currentText").toString(), "/m/C");
  EXPECT_EQ(picks, QList<int>{1});
  // Down to one stick: the chooser goes.
  window_->set_usb_devices({"/m/C"});
  settle();
  EXPECT_EQ(item("stickChooser"), nullptr);
}

TEST_F(MainPageTest, TypeChipsHighlightTheSelectedTypeAndRaiseTheirIndex) {
  QList<int> raised;
  window_->set_select_event_type_handler([&](int i) { raised.push_back(i); });
  auto highlighted = [&] {
    QList<bool> out;
    for (int i = 0; i < 2; ++i)
      out.push_back(item(QString("typeChip%1").arg(i))->property("highlighted").toBool());
    return out;
  };
  EXPECT_EQ(item("typeChip0")->property("text").toString(), "Gottesdienste");
  EXPECT_EQ(highlighted(), (QList<bool>{true, false}));
  for (int out_of_range : {-1, 2}) {
    window_->set_selected_type_index(out_of_range);
    settle();
    EXPECT_EQ(highlighted(), (QList<bool>{false, false}));
  }
  window_->set_selected_type_index(1);
  settle();
  EXPECT_EQ(highlighted(), (QList<bool>{false, true}));
  QQuickItem* chip = item("typeChip1");
  QTest::mouseClick(host_.window, Qt::LeftButton, {},
                    chip->mapToScene(QPointF(chip->width() / 2, chip->height() / 2)).toPoint());
  QTest::mouseClick(host_.window, Qt::LeftButton, {},
                    chip->mapToScene(QPointF(chip->width() / 2, chip->height() / 2)).toPoint());
  EXPECT_EQ(raised, (QList<int>{1, 1}));
  // Chips sit 8 into the selector, 8 apart.
  QQuickItem* selector = item("typeSelector");
  EXPECT_EQ(item("typeChip0")->mapToItem(selector, QPointF(0, 0)), QPointF(8, 8));
  EXPECT_EQ(chip->mapToItem(selector, QPointF(0, 0)).x(), 8 + item("typeChip0")->width() + 8);
  window_->set_event_type_names({});
  settle();
  EXPECT_EQ(item("typeChip0"), nullptr);
  EXPECT_EQ(selector->height(), 16);
}

TEST_F(MainPageTest, ButtonsRaiseTheirCallbacksOnlyWhenEnabled) {
  QStringList raised;
  window_->set_refresh_events_handler([&] { raised << "refresh"; });
  window_->set_check_completeness_handler([&] { raised << "complete"; });
  window_->set_open_browser_handler([&] { raised << "browser"; });
  window_->set_eject_usb_handler([&] { raised << "eject"; });
  window_->set_copy_event_handler([&] { raised << "copy"; });
  window_->set_request_mount_usb_handler([&] { raised << "mount"; });
  auto click = [&](const QString& name) {
    QQuickItem* i = item(name);
    QTest::mouseClick(host_.window, Qt::LeftButton, {},
                      i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
    settle();
  };
  for (const char* name : {"refreshButton", "completenessButton", "browserButton", "ejectButton",
                           "copyButton", "mountButton"})
    click(name);
  EXPECT_EQ(raised, (QStringList{"refresh", "browser", "mount"}));
  raised.clear();
  window_->set_usb_ready(true);
  settle();
  for (const char* name : {"completenessButton", "ejectButton", "copyButton"}) click(name);
  EXPECT_EQ(raised, (QStringList{"complete", "eject", "copy"}));
  // The car-radio box writes its property both ways.
  click("autoradioCheckBox");
  EXPECT_TRUE(window_->autoradio_enabled());
  window_->set_autoradio_enabled(false);
  settle();
  EXPECT_FALSE(item("autoradioCheckBox")->property("checked").toBool());
  // The browser button carries its label and the title takes the free width.
  window_->set_browser_button_label("HA-Dashboard");
  settle();
  EXPECT_EQ(item("browserButton")->property("text").toString(), "HA-Dashboard");
}

// Tooltip helpers: the tooltip a header button has open, or null.
QObject* open_tooltip(QQuickItem* button) {
  return button->property("openTooltip").value<QObject*>();
}

TEST_F(MainPageTest, TooltipsWaitForRestShowBelowThePointerAndCloseOnLeave) {
  QQuickItem* refresh = item("refreshButton");
  const QPoint inside = refresh->mapToScene(QPointF(10, 6)).toPoint();
  QTest::mouseMove(host_.window, QPoint(500, 300));
  // The tooltip's own delay is what is tested: 300 ms into its 500 ms it is not there yet (a
  // timer never fires early, however slow the machine), and a move starts the 500 ms again.
  QTest::mouseMove(host_.window, inside);
  QTest::qWait(300);
  EXPECT_EQ(open_tooltip(refresh), nullptr);
  // A move restarts the wait.
  QTest::mouseMove(host_.window, inside + QPoint(3, 2));
  QTest::qWait(300);
  EXPECT_EQ(open_tooltip(refresh), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return open_tooltip(refresh) != nullptr; }, 1000));
  QObject* tip = open_tooltip(refresh);
  EXPECT_EQ(tip->property("x").toReal(), 13);
  EXPECT_EQ(tip->property("y").toReal(), 8 + 8);
  EXPECT_EQ(tip->property("text").toString(), "Veranstaltungsliste aus Nextcloud neu laden");
  EXPECT_TRUE(tip->property("visible").toBool());
  QQuickItem* box = item("tooltipBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(scene_pos(box), QPointF(inside + QPoint(3, 2 + 8)));
  EXPECT_EQ(box->property("color").value<QColor>(), QColor("#2c2c2c"));
  EXPECT_EQ(item("tooltipBorder")
                ->property("border")
                .value<QObject*>()
                ->property("color")
                .value<QColor>(),
            QColor(255, 255, 255, 0x14));
  // One line: the text's size plus 9 on each side and 6 above and below.
  QQuickItem* text = item("tooltipText");
  EXPECT_EQ(box->width(), text->implicitWidth() + 18);
  EXPECT_EQ(box->height(), text->implicitHeight() + 12);
  // Moves while it is shown change nothing.
  QTest::mouseMove(host_.window, inside + QPoint(6, 2));
  QCoreApplication::processEvents();
  EXPECT_EQ(open_tooltip(refresh), tip);
  // Leaving closes it at once.
  QTest::mouseMove(host_.window, QPoint(500, 300));
  settle();
  EXPECT_EQ(open_tooltip(refresh), nullptr);

  // Crossing a button in less than 500 ms shows nothing: the times are what is tested (left
  // after 200 ms, nothing there once the 500 ms would have run out).
  QTest::mouseMove(host_.window, inside);
  QTest::qWait(200);
  QTest::mouseMove(host_.window, QPoint(500, 300));
  QTest::qWait(500);
  EXPECT_EQ(open_tooltip(refresh), nullptr);

  // A disabled button shows its tooltip too.
  QQuickItem* complete = item("completenessButton");
  ASSERT_FALSE(complete->property("buttonEnabled").toBool());
  QTest::mouseMove(host_.window, complete->mapToScene(QPointF(5, 5)).toPoint());
  ASSERT_TRUE(QTest::qWaitFor([&] { return open_tooltip(complete) != nullptr; }, 1500));
  EXPECT_EQ(open_tooltip(complete)->property("text").toString(),
            "Kopierte Veranstaltungen mit der Quelle abgleichen (Anzahl + Größe)");
}

TEST_F(MainPageTest, NoTooltipIsLeftAfterThePageSwitches) {
  window_->set_open_settings_handler([&] { window_->set_settings_mode(true); });
  QQuickItem* settings = item("settingsButton");
  const QPoint inside = settings->mapToScene(QPointF(10, 6)).toPoint();
  QTest::mouseMove(host_.window, inside);
  ASSERT_TRUE(QTest::qWaitFor([&] { return open_tooltip(settings) != nullptr; }, 1500));
  ASSERT_NE(item("tooltipBox"), nullptr);
  QTest::mouseClick(host_.window, Qt::LeftButton, {}, inside);
  KV_WAIT_TRUE(window_->settings_mode() && item("MainPage") == nullptr, testing::kPatienceMs);
  EXPECT_EQ(item("tooltipBox"), nullptr);
  EXPECT_EQ(item("tooltipText"), nullptr);
}

TEST_F(MainPageTest, FormatDialogOpensAtItsPlaceAndClosesAsSpecified) {
  int confirmed = 0;
  window_->set_confirm_format_usb_handler([&] { ++confirmed; });
  window_->set_usb_ready(true);
  window_->set_storage_status_text("/m/A (vfat)");
  settle();
  auto click_at = [&](QPointF p) {
    QTest::mouseClick(host_.window, Qt::LeftButton, {}, p.toPoint());
    settle();
  };
  auto click = [&](const QString& name) {
    QQuickItem* i = item(name);
    click_at(i->mapToScene(QPointF(i->width() / 2, i->height() / 2)));
  };
  auto open_dialogs = [&] {
    int n = 0;
    for (QObject* o : host_.window->findChildren<QObject*>("formatDialog"))
      if (o->property("opened").toBool()) ++n;
    return n;
  };

  click("formatButton");
  QQuickItem* frame = item("formatDialogFrame");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(scene_pos(frame), QPointF(200, 130));
  EXPECT_EQ(frame->size(), QSizeF(560, 280));
  EXPECT_EQ(frame->property("border").value<QObject*>()->property("color").value<QColor>(),
            QColor("#6a3a3a"));
  EXPECT_EQ(item("formatTitle")->property("text").toString(), "USB-Stick formatieren?");
  EXPECT_EQ(scene_pos(item("formatTitle")), QPointF(216, 146));
  EXPECT_EQ(item("formatCurrentStick")->property("text").toString(),
            "Aktueller Speicher: /m/A (vfat)");
  window_->set_storage_status_text("/m/B (exfat)");
  settle();
  EXPECT_EQ(item("formatCurrentStick")->property("text").toString(),
            "Aktueller Speicher: /m/B (exfat)");
  // The buttons at the right, the primary one 8 + 16 in from the frame's right edge.
  QQuickItem* confirm = item("formatConfirmButton");
  EXPECT_EQ(scene_pos(confirm).x() + confirm->width(), 200 + 560 - 16 - 8);
  EXPECT_EQ(scene_pos(confirm).y() + confirm->height(), 130 + 280 - 16 - 8);

  click("formatCancelButton");
  EXPECT_EQ(open_dialogs(), 0);
  EXPECT_EQ(confirmed, 0);

  click("formatButton");
  click_at(QPointF(50, 500));  // a press outside
  EXPECT_EQ(open_dialogs(), 0);
  click("formatButton");
  click_at(QPointF(700, 250));  // a click on the texts inside
  EXPECT_EQ(open_dialogs(), 0);
  EXPECT_EQ(confirmed, 0);

  // Opening again while open leaves one dialog.
  click("formatButton");
  ASSERT_EQ(open_dialogs(), 1);
  QMetaObject::invokeMethod(item("MainPage"), "openFormatDialog");
  settle();
  EXPECT_EQ(open_dialogs(), 1);

  click("formatConfirmButton");
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(open_dialogs(), 0);
}

// A dialog is modal: the tap outside it that closes it reaches nothing below, whatever lies
// there; the next tap on the same place works again.
TEST_F(MainPageTest, ATapOutsideADialogClosesItAndPressesNothingBelow) {
  QStringList raised;
#define KV_RECORD(N, PARAMS, ARGS, TYPES) \
  window_->set_##N##_handler([&raised](auto&&...) { raised << QStringLiteral(#N); });
  KV_APP_WINDOW_CALLBACKS(KV_RECORD)
#undef KV_RECORD
  window_->set_usb_ready(true);
  window_->set_storage_status_text("/m/A (vfat)");
  window_->set_usb_devices({"/m/A"});
  window_->set_event_rows({EventRow{"05", "Morgen", "Gottesdienst", false, false, false}});
  settle();
  // The kiosk's screen sends touch; a mouse does the same through the other path.
  QPointingDevice* touch_screen = QTest::createTouchDevice();
  bool by_touch = false;
  auto tap = [&](const QString& name) {
    QQuickItem* i = item(name);
    ASSERT_NE(i, nullptr) << name.toStdString();
    const QPoint p = i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
    if (by_touch) {
      QTest::touchEvent(host_.window, touch_screen).press(0, p);
      QTest::touchEvent(host_.window, touch_screen).release(0, p);
    } else {
      QTest::mouseClick(host_.window, Qt::LeftButton, {}, p);
    }
    settle();
  };
  auto open_dialogs = [&] {
    int n = 0;
    for (const char* name : {"freeSpaceDialog", "formatDialog", "cancelCopyDialog"})
      for (QObject* o : host_.window->findChildren<QObject*>(name))
        if (o->property("opened").toBool()) ++n;
    return n;
  };
  struct Target {
    const char* item;
    const char* callback;
  };
  // Beside and around the dialogs: the copy button, a row's "☰", the USB panel, the header.
  const Target targets[] = {{"copyButton", "copy_event"},
                            {"itemsButton", "show_event_items"},
                            {"ejectButton", "eject_usb"},
                            {"refreshButton", "refresh_events"}};
  struct Dialog {
    const char* opener;
    bool during_copy;
  };
  for (const bool touch : {false, true})
    for (const Dialog& d : {Dialog{"freeSpaceButton", false}, Dialog{"formatButton", false},
                            Dialog{"copyCancelButton", true}}) {
      by_touch = touch;
      window_->set_copy_active(d.during_copy);
      settle();
      for (const Target& t : targets) {
        if (!item(t.item)->isEnabled()) continue;  // "Sicher entfernen" while a copy runs
        SCOPED_TRACE(std::string(touch ? "touch: " : "mouse: ") + d.opener + " then " + t.item);
        tap(d.opener);
        ASSERT_EQ(open_dialogs(), 1);
        raised.clear();
        tap(t.item);
        EXPECT_EQ(open_dialogs(), 0);
        EXPECT_EQ(raised, QStringList{}) << raised.join(", ").toStdString();
        tap(t.item);
        EXPECT_EQ(raised, QStringList{t.callback});
      }
    }
  window_->set_copy_active(false);
}

TEST_F(MainPageTest, HeaderStatusKeepsItsWidthUntilItWouldPushTheButtonsOut) {
  QQuickItem* status = item("headerStatus");
  QQuickItem* refresh = item("refreshButton");
  QQuickItem* settings = item("settingsButton");
  const double bar_width = item("headerBar")->width();
  ASSERT_EQ(bar_width, 1024);
  for (const QString& text : {QString(), QString("Lade aus Nextcloud …"), QString(300, 'x')}) {
    window_->set_status_text(text);
    settle();
    const bool fits = status->implicitWidth() < 400;
    if (fits)
      EXPECT_EQ(status->width(), std::ceil(status->implicitWidth()));
    else
      EXPECT_LT(status->width(), status->implicitWidth());
    EXPECT_NEAR(status->mapToScene(QPointF(status->width(), 0)).x() + 8, scene_pos(refresh).x(), 1);
    EXPECT_EQ(scene_pos(settings).x() + settings->width(), bar_width - 14);
    EXPECT_EQ(scene_pos(status).y(), 8);
    EXPECT_EQ(settings->height(), 28);
    EXPECT_EQ(host_.window->width(), 1024);
  }
}

// The page's parts are types of the module: a part whose file does not load stops the page (so
// the window does not start) instead of shipping an empty cell. The module's files are copied
// into a folder of their own, one part is broken there, and the page is loaded from it.
TEST(MainPageParts, APartThatDoesNotLoadStopsThePage) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ensure_application();
  namespace fs = std::filesystem;
  const fs::path source = KV_SOURCE_DIR "/ui";
  for (const QString part : {"", "EventFilterBar", "EventList", "CopyProgressRow",
                             "CopyOutcomeLine", "FreeSpaceDialog"}) {
    SCOPED_TRACE(part.toStdString());
    const korvendal::testing::TempDir tmp;
    const fs::path dir = tmp / "Korvendal";
    fs::create_directories(dir);
    std::string qmldir = "module Korvendal\n";
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().extension() != ".qml") continue;
      fs::copy_file(entry.path(), dir / entry.path().filename());
      const std::string type = entry.path().stem().string();
      qmldir += (type == "CancelCopySlot" ? "singleton " : "") + type + " 1.0 " + type + ".qml\n";
    }
    testing::write_file(dir / "qmldir", qmldir);
    if (!part.isEmpty())
      testing::write_file(dir / (part.toStdString() + ".qml"),
                          "import QtQuick\nItem { notAPropertyOfItem: 1 }\n");

    QQmlEngine engine;
    AppWindow app;
    engine.rootContext()->setContextProperty(QStringLiteral("App"), &app);
    QQmlComponent component(
        &engine, QUrl::fromLocalFile(QString::fromStdString((dir / "MainPage.qml").string())));
    std::unique_ptr<QObject> page(component.create());
    if (part.isEmpty()) {
      ASSERT_NE(page, nullptr) << component.errorString().toStdString();
      auto* root = qobject_cast<QQuickItem*>(page.get());
      for (const char* cell : {"eventFilterBarCell", "eventListCell"}) {
        QQuickItem* loader = find_item(root, cell);
        ASSERT_NE(loader, nullptr) << cell;
        EXPECT_NE(loader->property("item").value<QObject*>(), nullptr) << cell;
      }
    } else {
      EXPECT_EQ(page, nullptr) << "the page was built without " << part.toStdString();
      EXPECT_TRUE(component.errorString().contains(part)) << component.errorString().toStdString();
    }
    page.reset();
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
}

}  // namespace
}  // namespace korvendal::gui
