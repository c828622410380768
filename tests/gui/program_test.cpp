// The whole program in window mode: without a display, and under Xvfb as an unprivileged user
// in the group `korvendal`, talking to a fake service.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "config/event_cache.hpp"
#include "event_cache_fixture.hpp"
#include "fakes/background_process.hpp"
#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/socket_group.hpp"
#include "gui_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"

extern char** environ;

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using namespace std::chrono_literals;

// The program under test: this build's, or the shipped build named by the test run (the
// sanitizer build never uses jemalloc, so only the shipped one shows what the window maps).
const std::string kProgram = [] {
  const char* shipped = std::getenv("KORVENDAL_TEST_PROGRAM");
  return std::string(shipped && *shipped ? shipped : KV_BINARY_DIR "/src/app/korvendal");
}();

// Where a screenshot is kept; a run against the shipped program may go on beside this build's,
// so its pictures have names of their own.
std::string shot_path(const std::string& file) {
  const bool shipped = std::getenv("KORVENDAL_TEST_PROGRAM") != nullptr;
  const char* dir = std::getenv("KV_SHOTS_DIR");
  return (dir ? std::string(dir) + "/" : std::string(KV_BINARY_DIR "/tests/gui/")) +
         (shipped ? "shipped-" : "") + file;
}

// Whether the program under test preloads jemalloc for its service.
bool service_uses_jemalloc() {
#ifdef KV_SERVICE_JEMALLOC
  return true;
#else
  const char* flag = std::getenv("KORVENDAL_TEST_PROGRAM_JEMALLOC");
  return flag && std::string_view(flag) == "1";
#endif
}

util::RunOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
  util::RunOptions o;
  o.env = std::move(env);
  return o;
}

util::ProcessResult run(const std::vector<std::string>& args, util::RunOptions options = {}) {
  if (!options.timeout) options.timeout = korvendal::testing::kPatience;
  auto r = util::run_process(args.front(), {args.begin() + 1, args.end()}, options);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

TEST(WindowProgram, WithoutADisplayItSaysSoAndExits1) {
  // No DISPLAY at all, and a display nobody serves.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"env", "-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "-u",
                                 "WAYLAND_DISPLAY", kProgram},
        std::vector<std::string>{"env", "-u", "QT_QPA_PLATFORM", "DISPLAY=:247", kProgram,
                                 "--kiosk"},
        // A platform whose plugin is not installed would make Qt abort.
        std::vector<std::string>{"env", "QT_QPA_PLATFORM=wayland", kProgram}}) {
    const auto r = run(args, with_env({{"ASAN_OPTIONS", "detect_leaks=0"},
                                       {"KORVENDAL_SOCKET", "/nonexistent/kv.sock"}}));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err_text().starts_with("GUI konnte nicht starten: ")) << r.err;
    EXPECT_EQ(r.err_text().find('\n'), std::string::npos) << r.err;
  }
}

using Background = fakes::BackgroundProcess;

// The main page's header is drawn: the window's first frame is there.
bool header_drawn(const QImage& img) {
  return img.pixelColor(5, 5) == QColor("#1a1e24");
}

// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
bool close_window(const std::string& display, std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  auto atom = [c](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  };
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so the server has handled the event before the connection goes: a request still
  // unread when its sender hangs up may be dropped.
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                  reinterpret_cast<const char*>(&ev)));
  const bool sent = error == nullptr;
  std::free(error);
  xcb_disconnect(c);
  return sent;
}

class WindowUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    if (!util::find_program("Xvfb") || !util::find_program("xdotool") ||
        !util::find_program("setpriv"))
      GTEST_SKIP() << "Xvfb, xdotool or setpriv missing";
    gid_ = fakes::socket_group_id();
    temp_.emplace();
    dir_ = temp_->open_to_others().path();
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), 65534, gid_), 0);
    auto xvfb = korvendal::testing::XServer::start("1280x800x24");
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    xvfb_ = std::move(*xvfb);
    display_ = xvfb_->display();
  }
  void TearDown() override {
    xvfb_.reset();
    temp_.reset();
  }

  // The service's socket as the hardened service makes it: root:korvendal 0660.
  FakeService& start_service() {
    service_ = std::make_unique<FakeService>(dir_ / "svc.sock");
    EXPECT_EQ(::chown(service_->path().c_str(), 0, gid_), 0);
    EXPECT_EQ(::chmod(service_->path().c_str(), 0660), 0);
    return *service_;
  }

  // The window program on its thread. Leaving a test early (a failed assertion) takes Xvfb
  // away, which ends the program, and joins the thread.
  class WindowRun {
   public:
    WindowRun(std::thread thread, WindowUnderXvfb& fixture)
        : thread_(std::move(thread)), fixture_(fixture) {}
    WindowRun(const WindowRun&) = delete;
    WindowRun& operator=(const WindowRun&) = delete;
    ~WindowRun() {
      if (!thread_.joinable()) return;
      fixture_.xvfb_.reset();
      thread_.join();
    }
    void join() { thread_.join(); }

   private:
    std::thread thread_;
    WindowUnderXvfb& fixture_;
  };

  // Runs the window as uid 65534 with `group`, on a thread.
  WindowRun run_window(gid_t group, util::ProcessResult& result,
                       std::vector<std::pair<std::string, std::string>> extra = {},
                       std::filesystem::path socket = {}) {
    if (socket.empty()) socket = dir_ / "svc.sock";
    util::RunOptions o;
    o.timeout = window_timeout_;
    o.env = {{"DISPLAY", display_},
             {"HOME", home_.string()},
             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
             {"XDG_RUNTIME_DIR", (home_).string()},
             {"KORVENDAL_SOCKET", socket.string()},
             {"ASAN_OPTIONS", "detect_leaks=0"},
             {"QT_QPA_PLATFORM", "xcb"}};
    for (auto& e : extra) o.env.push_back(e);
    std::vector<std::string> args{"--reuid=65534", "--regid=" + std::to_string(group),
                                  "--clear-groups", kProgram};
    ended_ = false;
    return WindowRun(std::thread([this, args, o, &result] {
                       result = *util::run_process("setpriv", args, o);
                       ended_ = true;
                     }),
                     *this);
  }

  // Asks the window to close until the program has ended (a request sent while the window is
  // still being set up may be lost).
  void close_and_join(std::uint32_t id, WindowRun& window) {
    const auto deadline = std::chrono::steady_clock::now() + window_timeout_;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      close_window(display_, id);
      korvendal::testing::eventually([this] { return ended_.load(); }, 2s);
    }
    window.join();
  }

  // Why no window showed: the program's own words when it ended first.
  std::string no_window(const util::ProcessResult& result) const {
    return ended_ ? "the program ended: " + result.err_text() : std::string("no window");
  }

  // The id of the window titled "Korvendal" once it is mapped (0 when the program ended first).
  // A first start on a fresh, busy machine can take long: wait as long as the program runs.
  std::uint32_t wait_for_window() {
    std::uint32_t id = 0;
    korvendal::testing::eventually(
        [&] {
          const auto r = run({"xdotool", "search", "--onlyvisible", "--name", "^Korvendal$"},
                             with_env({{"DISPLAY", display_}}));
          if (r.exit_code == 0 && !r.out_text().empty())
            id = static_cast<std::uint32_t>(
                std::stoul(r.out_text().substr(0, r.out_text().find('\n'))));
          return id != 0 || ended_;
        },
        window_timeout_, 100ms);
    return id;
  }

  // One event of the first type, "2024-03-10 Abend", in the cache beside the kiosk user's
  // config.json, where the window reads its list at start.
  void cache_one_event() {
    event::EventFolder e;
    e.folder_name = "2024-03-10 Abend";
    e.album_name = "Abend";
    e.date = event::Date{2024, 3, 10};
    e.daytime = "Abend";
    e.path = "/GD/2024/2024-03-10 Abend";
    config::EventCache cache;
    cache.insert("Gottesdienste", {e});
    const auto folder = home_ / ".config" / "korvendal";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(cache.save(folder / "events-cache.json").has_value());
    for (const auto& p : {home_ / ".config", folder, folder / "events-cache.json"})
      ASSERT_EQ(::chown(p.c_str(), 65534, gid_), 0);
  }

  // The screen's top left `size` (all of it where none), saved as tests/gui/`file`; none when
  // no picture could be taken.
  QImage screen_shot(const std::string& file, std::optional<QSize> size = QSize(1024, 600)) {
    const std::string shot = shot_path(file);
    std::vector<std::string> args{"import", "-display", display_, "-window", "root"};
    if (size) {
      args.insert(args.end(),
                  {"-crop", fmt::format("{}x{}+0+0", size->width(), size->height()), "+repage"});
    }
    args.push_back(shot);
    const auto grab = run(args);
    EXPECT_EQ(grab.exit_code, 0) << grab.err;
    return grab.exit_code == 0 ? QImage(QString::fromStdString(shot)) : QImage();
  }

  // The window's 1024 × 600 at the top left of the screen, saved as tests/gui/`prefix``name`.png.
  QImage window_shot(const std::string& prefix, const std::string& name) {
    return screen_shot(prefix + name + ".png");
  }

  // Pictures as screen_shot takes them until `shows` holds for one, while the program runs and
  // for as long as a slow machine may need (a first frame on a busy one takes a while); the last
  // one taken.
  QImage shot_until(const std::string& file, const std::function<bool(const QImage&)>& shows,
                    std::optional<QSize> size = QSize(1024, 600)) {
    QImage img;
    korvendal::testing::eventually(
        [&] {
          img = screen_shot(file, size);
          return (!img.isNull() && shows(img)) || ended_;
        },
        window_timeout_, 250ms);
    return img;
  }

  gid_t gid_ = 0;
  std::optional<korvendal::testing::TempDir> temp_;
  std::filesystem::path dir_, home_;  // temp_'s, and the kiosk user's home in it
  std::string display_;
  std::unique_ptr<korvendal::testing::XServer> xvfb_;
  std::unique_ptr<FakeService> service_;
  std::atomic<bool> ended_{false};
  // The longest a window run may take: a bound for a program that hangs, far above what a start
  // on a loaded machine takes (at load 90 a first frame came after more than two minutes).
  std::chrono::seconds window_timeout_ = 600s;
};

TEST_F(WindowUnderXvfb, OpensA1024x600DarkWindowAndStopsTheServiceOnExit) {
  auto& svc = start_service();
  config::Config cfg;
  cfg.homeassistant.button_label = "HA";
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  svc.script("Shutdown", {FakeService::reply(ipc::resp::Ok{})});
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result, {{"KORVENDAL_STOP_DAEMON_ON_EXIT", "1"}});
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const auto geo = run({"xdotool", "getwindowgeometry", "--shell", std::to_string(id)},
                       with_env({{"DISPLAY", display_}}));
  EXPECT_NE(geo.out.find("WIDTH=1024\n"), std::string::npos) << geo.out;
  EXPECT_NE(geo.out.find("HEIGHT=600\n"), std::string::npos) << geo.out;

  // The whole screen, once the header is drawn.
  const QImage img = shot_until("window-under-xvfb.png", header_drawn, std::nullopt);
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.pixelColor(512, 300), QColor("#15181d"));
  EXPECT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));  // the main page's header
  EXPECT_EQ(img.pixelColor(1018, 595), QColor("#15181d"));
  EXPECT_NE(img.pixelColor(1100, 700), QColor("#15181d"));  // outside the window

  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto names = svc.request_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "GetConfig");  // the group lets the kiosk user in
  EXPECT_EQ(names.back(), "Shutdown");
}

TEST_F(WindowUnderXvfb, WithoutTheGroupTheServiceCannotBeReached) {
  auto& svc = start_service();
  util::ProcessResult result;
  WindowRun window = run_window(65534, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(svc.request_names().empty());
}

// The main page as the kiosk user sees it: no stick, one, two, the format dialog, a tooltip.
// Saved under tests/gui/main-page-*.png and checked at the fixed places.
TEST_F(WindowUnderXvfb, MainPageStickStatesFormatDialogAndTooltip) {
  auto& svc = start_service();
  const records::UsbInfo a{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"};
  const records::UsbInfo b{"/dev/sdc1", "/run/media/korvendal/sdc1", "vfat"};
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{{}})});
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display_}};
  // Each picture is taken until it shows what the step led to.
  auto shoot = [&](const std::string& name, const std::function<bool(const QImage&)>& shows) {
    return shot_until("main-page-" + name + ".png", shows);
  };
  // Nothing is drawn left of x 14 in the USB panel below the header.
  auto leftmost_in_panel = [](const QImage& img) {
    int leftmost = 260;
    for (int y = 44; y < 600; ++y)
      for (int x = 0; x < 260; ++x)
        if (img.pixelColor(x, y) != QColor("#1e2228")) {
          leftmost = std::min(leftmost, x);
          break;
        }
    return leftmost;
  };
  // The stick state arrives with the panel's 5 s refresh: a ready stick shows its green dot, a
  // second one adds a line in green below it ("2 Sticks", its letters drawn smooth).
  const QColor green("#5fd35f");
  auto second_line_green = [&](const QImage& i) {
    for (int y = 100; y < 113; ++y)
      for (int x = 14; x < 80; ++x) {
        const QColor c = i.pixelColor(x, y);
        if (c.green() > 150 && c.red() < 140 && c.blue() < 140) return true;
      }
    return false;
  };
  auto set_sticks = [&](std::vector<records::UsbInfo> sticks) {
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{std::move(sticks)})});
  };
  // Once the panel's prompt button is drawn.
  QImage img = shot_until("main-page-no-stick.png",
                          [&](const QImage& i) { return leftmost_in_panel(i) == 14; });
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));
  EXPECT_EQ(img.pixelColor(1018, 40), QColor("#1a1e24"));
  EXPECT_EQ(img.pixelColor(5, 100), QColor("#1e2228"));
  EXPECT_EQ(img.pixelColor(259, 590), QColor("#1e2228"));
  EXPECT_EQ(img.pixelColor(261, 590), QColor("#15181d"));
  EXPECT_EQ(leftmost_in_panel(img), 14);

  set_sticks({a});
  img = shoot("one-stick", [&](const QImage& i) {
    return i.pixelColor(18, 94) == green && !second_line_green(i);
  });
  EXPECT_EQ(img.pixelColor(18, 94), green);
  EXPECT_EQ(leftmost_in_panel(img), 14);
  set_sticks({a, b});
  img = shoot("two-sticks", second_line_green);
  EXPECT_TRUE(second_line_green(img));
  EXPECT_EQ(leftmost_in_panel(img), 14);

  // "USB formatieren …" is the second button below the stick parts; find it by its border.
  int format_y = 0;
  {
    int buttons_seen = 0;
    bool in_button = false;
    for (int y = 44; y < 600 && format_y == 0; ++y) {
      const bool edge =
          img.pixelColor(14, y) != QColor("#1e2228") && img.pixelColor(245, y) != QColor("#1e2228");
      if (edge && !in_button) {
        ++buttons_seen;
        // chooser, then free space, then format
        if (buttons_seen == 3) format_y = y + 14;
      }
      in_button = edge;
    }
  }
  ASSERT_GT(format_y, 0);
  run({"xdotool", "mousemove", "130", std::to_string(format_y), "click", "1"}, with_env(env));
  const QColor dialog_edge("#6a3a3a");
  img = shoot("format-dialog",
              [&](const QImage& i) { return i.pixelColor(480, 130) == dialog_edge; });
  EXPECT_EQ(img.pixelColor(480, 130), QColor("#6a3a3a"));  // top edge
  EXPECT_EQ(img.pixelColor(200, 270), QColor("#6a3a3a"));  // left edge
  EXPECT_EQ(img.pixelColor(759, 270), QColor("#6a3a3a"));  // right edge
  EXPECT_EQ(img.pixelColor(480, 409), QColor("#6a3a3a"));  // bottom edge
  EXPECT_EQ(img.pixelColor(205, 400), QColor("#20252c"));
  EXPECT_NE(img.pixelColor(199, 270), QColor("#6a3a3a"));
  // A press outside closes it and nothing else: not even "Sicher entfernen" below the format
  // button, where it landed.
  run({"xdotool", "mousemove", "130", std::to_string(format_y + 40), "click", "1"}, with_env(env));
  img = shoot("format-closed",
              [&](const QImage& i) { return i.pixelColor(480, 130) != dialog_edge; });
  EXPECT_NE(img.pixelColor(480, 130), QColor("#6a3a3a"));

  // A tooltip 8 px below the resting pointer, on "⟳ Aktualisieren".
  const int px = 640, py = 20;
  run({"xdotool", "mousemove", std::to_string(px - 40), std::to_string(py)}, with_env(env));
  run({"xdotool", "mousemove", std::to_string(px), std::to_string(py)}, with_env(env));
  img = shoot("tooltip", [&](const QImage& i) {
    return i.pixelColor(px + 3, py + 8 + 3) == QColor("#2c2c2c");
  });
  EXPECT_EQ(img.pixelColor(px + 3, py + 8 + 3), QColor("#2c2c2c"));
  EXPECT_NE(img.pixelColor(px + 3, py + 8 - 3), QColor("#2c2c2c"));
  // Its border is white at a low alpha over the box: a little lighter, no colour cast.
  const QColor border = img.pixelColor(px + 10, py + 8);
  EXPECT_GT(border.red(), 0x2c);
  EXPECT_LT(border.red(), 0x50);
  EXPECT_EQ(border.red(), border.blue());

  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The press that closed the format dialog pressed nothing below it: the program has ended,
  // so whatever it set off has reached the service.
  const auto names = svc.request_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Eject"), 0);
}

// Copying and freeing space as the kiosk user does it: an event opened from the list and copied
// from its page, the progress row, the cancel-copy dialog outliving the row with a long error,
// the outcome line, and the free-space dialog with eight entries after a preselection. Saved
// under tests/gui/copy-*.png and checked at the dialogs' fixed places.
TEST_F(WindowUnderXvfb, CopyProgressCancelDialogAndFreeSpaceDialog) {
  auto& svc = start_service();
  config::Config cfg;
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::All}};
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  const records::UsbInfo stick{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"};
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{stick}})});
  std::vector<records::FreeItem> entries;
  for (int i = 0; i < 8; ++i)
    entries.push_back({fmt::format("2024-0{}-0{} Gottesdienst", i + 1, i + 1),
                       static_cast<std::uint64_t>(i + 1) * 150'000'000});
  svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{entries})});
  svc.script("FreePlan", {FakeService::reply(ipc::resp::FreePlan{{entries[0], entries[1]}})});
  svc.script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc.script("CancelCopy", {FakeService::reply(ipc::resp::Ok{})});
  const std::string long_name =
      "2024-03-10 Abend/Teil 2 – Predigt über das Gleichnis vom verlorenen Sohn mit anschließendem "
      "Gespräch und Fürbitten.mp3";
  svc.script("Status", {FakeService::reply(ipc::resp::Status{{true, 1, 3, long_name, {}}})});
  // The event list comes from the cache beside the kiosk user's config.json.
  cache_one_event();
  if (HasFatalFailure()) return;
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display_}};
  // Each picture is taken until it shows what the step led to.
  auto shoot = [&](const std::string& name, const std::function<bool(const QImage&)>& shows) {
    return shot_until("copy-" + name + ".png", shows);
  };
  auto click = [&](int x, int y) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
        with_env(env));
  };
  const QColor frame_border("#3a4150"), frame("#20252c"), window_bg("#15181d");
  auto text_in = [](const QImage& i, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (i.pixelColor(x, y).lightness() > 150) return true;
    return false;
  };
  // The first frame with the cached list (its row) and the stick ready (its green dot).
  QImage img = shoot("list", [&](const QImage& i) {
    return header_drawn(i) && i.pixelColor(400, 120) != window_bg &&
           i.pixelColor(18, 94) == QColor("#5fd35f");
  });
  EXPECT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));
  EXPECT_NE(img.pixelColor(400, 120), window_bg);

  // Nothing opened yet: the refusal shows under the event column.
  EXPECT_FALSE(text_in(img, 274, 586, 1010, 600));
  click(640, 570);
  img = shoot("no-event", [&](const QImage& i) { return text_in(i, 274, 570, 1010, 590); });
  EXPECT_TRUE(text_in(img, 274, 570, 1010, 590));
  auto sent = [&](const std::string& name) {
    const auto names = svc.request_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_FALSE(sent("CopyEvent"));
  // Open the event from its row and copy it from its page: the page closes, the row appears.
  click(983, 134);
  img = shoot("event-page", [&](const QImage& i) { return !header_drawn(i); });
  EXPECT_NE(img.pixelColor(5, 5), QColor("#1a1e24"));
  click(640, 570);
  // The main page again, its progress row a third filled.
  img = shoot("progress", [&](const QImage& i) {
    return header_drawn(i) && i.pixelColor(290, 561) != i.pixelColor(800, 561) &&
           i.pixelColor(290, 561).blue() > 150;
  });
  EXPECT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));
  const QColor filled = img.pixelColor(290, 561);
  EXPECT_NE(filled, img.pixelColor(800, 561));  // a third of the bar is filled
  EXPECT_GT(filled.blue(), 150);
  {
    std::optional<ipc::req::CopyEvent> copy;
    for (const auto& line : svc.request_lines())
      if (auto r = ipc::parse_request(line); r && std::holds_alternative<ipc::req::CopyEvent>(*r))
        copy = std::get<ipc::req::CopyEvent>(*r);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, (ipc::req::CopyEvent{"/GD/2024/2024-03-10 Abend", stick.mountpoint,
                                          "2024-03-10 Abend", false}));
  }
  // "✖ Abbrechen": the dialog at (230, 160), 520 × 250.
  click(958, 561);
  auto framed = [&](int x, int y, int w, int h) {
    return [=](const QImage& i) {
      return i.pixelColor(x, y + h / 2) == frame_border &&
             i.pixelColor(x + w / 2, y) == frame_border &&
             i.pixelColor(x + w / 2, y + h - 1) == frame_border;
    };
  };
  img = shoot("cancel-dialog", framed(230, 160, 520, 250));
  auto expect_frame = [&](const QImage& i, int x, int y, int w, int h) {
    EXPECT_EQ(i.pixelColor(x, y + h / 2), frame_border);
    EXPECT_EQ(i.pixelColor(x + w - 1, y + h / 2), frame_border);
    EXPECT_EQ(i.pixelColor(x + w / 2, y), frame_border);
    EXPECT_EQ(i.pixelColor(x + w / 2, y + h - 1), frame_border);
    EXPECT_EQ(i.pixelColor(x + 10, y + h - 10), frame);
    EXPECT_NE(i.pixelColor(x - 1, y + h / 2), frame_border);
    EXPECT_NE(i.pixelColor(x + w, y + h / 2), frame_border);
  };
  expect_frame(img, 230, 160, 520, 250);
  // The copy ends with a long error while the dialog is open: the row goes, the dialog stays,
  // its text capped above the buttons, and the window keeps its width.
  svc.script("Status",
             {FakeService::reply(ipc::resp::Status{{false, 1, 3, long_name,
                                                    "Schreiben fehlgeschlagen: " + long_name +
                                                        " – kein Platz mehr auf dem Gerät"}})});
  // The row goes at the next status poll; the dialog stays.
  img = shoot("cancel-dialog-long-error", [&](const QImage& i) {
    return i.pixelColor(290, 561) != filled && framed(230, 160, 520, 250)(i);
  });
  expect_frame(img, 230, 160, 520, 250);
  EXPECT_EQ(img.pixelColor(1018, 595), window_bg);
  EXPECT_NE(img.pixelColor(290, 561), filled);
  {
    const auto geo =
        run({"xdotool", "getwindowgeometry", "--shell", std::to_string(id)}, with_env(env));
    EXPECT_NE(geo.out.find("WIDTH=1024\n"), std::string::npos) << geo.out;
  }
  // "Weiter kopieren" closes it; the error stays under the event column.
  click(674, 369);
  img = shoot("outcome", [&](const QImage& i) {
    return i.pixelColor(480, 160) != frame_border && text_in(i, 274, 555, 1010, 600);
  });
  EXPECT_NE(img.pixelColor(480, 160), frame_border);
  EXPECT_TRUE(text_in(img, 274, 555, 1010, 600));

  // "Speicher freigeben …": the dialog at (200, 110), 560 × 360, eight entries; 400 MB oldest
  // first marks what the service proposes.
  click(130, 140);
  // The dialog with its entries listed (the first one's name).
  auto free_space_listed = [&](const QImage& i) {
    return framed(200, 110, 560, 360)(i) && text_in(i, 276, 298, 500, 314);
  };
  img = shoot("free-space", free_space_listed);
  expect_frame(img, 200, 110, 560, 360);
  const QColor unmarked = img.pixelColor(236, 306);
  // The input events reach the window in order: the field has the focus before the keys come.
  click(366, 256);
  run({"xdotool", "type", "--delay", "100", "400"}, with_env(env));
  click(497, 256);
  img = shoot("free-space-preselected",
              [&](const QImage& i) { return i.pixelColor(236, 340) != unmarked; });
  expect_frame(img, 200, 110, 560, 360);
  EXPECT_NE(img.pixelColor(236, 306), unmarked);
  EXPECT_NE(img.pixelColor(236, 340), unmarked);
  EXPECT_EQ(img.pixelColor(236, 374), unmarked);
  {
    std::optional<ipc::req::FreePlan> plan;
    for (const auto& line : svc.request_lines())
      if (auto r = ipc::parse_request(line); r && std::holds_alternative<ipc::req::FreePlan>(*r))
        plan = std::get<ipc::req::FreePlan>(*r);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, (ipc::req::FreePlan{stick.mountpoint, 400ull * 1'048'576,
                                         ipc::FreeStrategy::OldestEvent}));
  }
  // A press outside closes it and presses nothing below: not the copy button beside it, not
  // the event row's "☰" (the main page stays).
  auto count = [&](const std::string& name) {
    const auto names = svc.request_names();
    return std::count(names.begin(), names.end(), name);
  };
  const auto copies = count("CopyEvent");
  auto closed = [&](const QImage& i) { return i.pixelColor(480, 110) != frame_border; };
  click(640, 531);  // the copy button, above the outcome line
  img = shoot("free-space-closed", closed);
  EXPECT_NE(img.pixelColor(480, 110), frame_border);
  click(130, 140);
  img = shoot("free-space-again", free_space_listed);
  expect_frame(img, 200, 110, 560, 360);
  click(983, 134);
  img = shoot("free-space-closed-by-row", closed);
  EXPECT_NE(img.pixelColor(480, 110), frame_border);
  EXPECT_EQ(img.pixelColor(5, 300), QColor("#1e2228"));  // still the main page's USB panel

  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Whatever the presses had set off has reached the service by the end of the program.
  EXPECT_EQ(count("CopyEvent"), copies);
  EXPECT_FALSE(sent("CancelCopy"));  // "Weiter kopieren" cancelled nothing
}

// A stick that takes 30 s to list: "Speicher freigeben …" opens its dialog at once with the
// pending text, and a tap on "⟳ Aktualisieren" right after still reaches the service at once.
TEST_F(WindowUnderXvfb, SlowStickListingLeavesTheWindowAnswering) {
  auto& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{config::Config{}})});
  const records::UsbInfo stick{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"};
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{stick}})});
  svc.script(
      "ListStick",
      {FakeService::reply(ipc::resp::StickItems{{{"2024-01-01 Gottesdienst", 150'000'000}}}, 30s)});
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display_}};
  // The panel shows the stick ready (its green dot): its buttons take a tap from then on.
  const QColor ready_dot("#5fd35f");
  QImage img = shot_until("slow-stick-start.png", [&](const QImage& shot) {
    return header_drawn(shot) && shot.pixelColor(18, 94) == ready_dot;
  });
  ASSERT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));
  ASSERT_EQ(img.pixelColor(18, 94), ready_dot);
  auto count = [&](const std::string& name) {
    const auto names = svc.request_names();
    return std::count(names.begin(), names.end(), name);
  };
  // The start-up's own reads of the configuration are over.
  KV_EVENTUALLY(count("GetConfig") >= 3);
  auto tap = [&](int x, int y) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
        with_env(env));
  };
  // The panel lists the stick too (at the start and at its refreshes): the dialog's listing is
  // the one after those.
  const auto listed = count("ListStick");
  tap(130, 140);  // "Speicher freigeben …"
  KV_EVENTUALLY(count("ListStick") > listed);
  const auto listing_asked = std::chrono::steady_clock::now();
  // The dialog is open over the main page while the listing is awaited (drawn once the
  // window gets to it).
  const QColor frame_border("#3a4150");
  img = shot_until("slow-stick-pending.png", [&](const QImage& shot) {
    return shot.pixelColor(200, 110 + 180) == frame_border &&
           shot.pixelColor(200 + 280, 110) == frame_border;
  });
  EXPECT_EQ(img.pixelColor(200, 110 + 180), frame_border);
  EXPECT_EQ(img.pixelColor(200 + 280, 110), frame_border);
  // A press outside closes it; the header's refresh right after reaches the service while the
  // listing is still awaited (its answer comes 30 s after it was asked), not behind it.
  tap(900, 300);
  const auto before = count("GetConfig");
  tap(648, 21);  // "⟳ Aktualisieren"
  // Within the 30 s the listing is held back, with room for the taps on a slow machine.
  EXPECT_TRUE(korvendal::testing::eventually(
      [&] { return count("GetConfig") > before; },
      std::chrono::duration_cast<std::chrono::milliseconds>(
          25s - (std::chrono::steady_clock::now() - listing_asked))));
  EXPECT_LT(std::chrono::steady_clock::now() - listing_asked, 25s);
  img = shot_until("slow-stick-refreshed.png", [&](const QImage& shot) {
    return shot.pixelColor(200 + 280, 110) != frame_border;
  });
  EXPECT_NE(img.pixelColor(200 + 280, 110), frame_border);

  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A window password is stored, then the service stops: "Anmelden" with an empty field keeps the
// login page and says that the service cannot be reached.
TEST_F(WindowUnderXvfb, StoppedServiceKeepsTheSettingsLocked) {
  auto& svc = start_service();
  config::Config cfg;
  const auto hash = config::hash_password("geheim");
  ASSERT_TRUE(hash.has_value());
  cfg.passwords.gui_hash = *hash;
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display_}};
  QImage img = shot_until("locked-start.png", header_drawn);
  ASSERT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));
  // The start-up's reads of the configuration (the stored password with it) are over.
  KV_EVENTUALLY(std::ranges::count(svc.request_names(), "GetConfig") >= 3);
  service_.reset();  // the service stops
  auto click = [&](int x, int y) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
        with_env(env));
  };
  // The status line in #d36f6f under the keyboard.
  auto red_status = [](const QImage& i) {
    for (int y = 420; y < 450; ++y)
      for (int x = 14; x < 300; ++x) {
        const QColor c = i.pixelColor(x, y);
        if (c.red() > 150 && c.green() < 130 && c.blue() < 130) return true;
      }
    return false;
  };
  click(957, 21);  // "⚙ Einstellungen"
  // The login page: no header of the main page, the keyboard's keys drawn (the face of "⌫").
  const QImage login = shot_until("locked-login.png", [](const QImage& i) {
    return i.pixelColor(5, 5) != QColor("#1a1e24") && i.pixelColor(940, 331) == QColor("#3b4049");
  });
  click(56, 451);  // "Anmelden"
  img = shot_until("locked-after-login.png", red_status);
  // Still the login page: the title row and the keyboard are where they were.
  for (const auto& [x, y] : {std::pair{51, 37}, {200, 37}, {76, 169}, {512, 385}, {940, 331}})
    EXPECT_EQ(img.pixelColor(x, y), login.pixelColor(x, y)) << x << "," << y;
  // The status line says why.
  EXPECT_TRUE(red_status(img));

  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The program as shipped in each state of the service: the stick panel of the main page while the
// service answers with an `Error`, takes requests and never answers, or is stopped, then with the
// service back. The walk through every screen runs in-process (service_states_xvfb_test.cpp);
// this one shows that the program itself tells the states in its panel. Each step polls the
// screen until the panel shows what it waits for. Saved as
// tests/gui/states-program-1024x600-{state}-panel[-back].png.
class ServiceStatesUnderXvfb : public WindowUnderXvfb {};

TEST_F(ServiceStatesUnderXvfb, EachStateShowsInTheStickPanelAndGoesWhenItAnswers) {
  enum class Away { Error, Silent, Stopped };
  const records::UsbInfo stick{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"};
  const auto answer = [&](FakeService& svc) {
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{config::Config{}})});
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{stick}})});
  };
  answer(start_service());
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  // Whether text of the colour is in the box: the cores of its glyphs come near it, many more
  // pixels than the coloured fringes of other text.
  auto has_colour = [](const QImage& img, QRect box, QColor colour) {
    int near = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = img.pixelColor(x, y);
        near += std::abs(c.red() - colour.red()) < 30 &&
                std::abs(c.green() - colour.green()) < 30 &&
                std::abs(c.blue() - colour.blue()) < 30;
      }
    return near >= 40;
  };
  const QColor yellow("#d3d35f"), green("#5fd35f"), grey("#7d838c");
  // The stick line below the panel's title, and the service's line below it.
  const QRect stick_line(14, 84, 232, 20), service_line(14, 106, 232, 40);
  // Pictures until `shows` holds for one (the program's quick time-out of 5 s fits in the wait);
  // a failure when none does.
  auto picture_until = [&](const std::string& name, const auto& shows) {
    const QImage img = shot_until("states-program-1024x600-" + name + ".png", shows);
    if (img.isNull() || !shows(img))
      ADD_FAILURE() << name << " never showed" << (ended_ ? ": " + result.err_text() : "");
  };
  // The stick listed by a service that answers: its line in green, no service line.
  const auto listed = [&](const QImage& img) {
    return img.pixelColor(5, 5) == QColor("#1a1e24") && has_colour(img, stick_line, green) &&
           !has_colour(img, service_line, yellow);
  };
  picture_until("answering-panel", listed);
  for (const Away away : {Away::Error, Away::Silent, Away::Stopped}) {
    const std::string state = away == Away::Error    ? "error"
                              : away == Away::Silent ? "silent"
                                                     : "stopped";
    SCOPED_TRACE(state);
    const auto lists = [&] {
      const auto names = service_->request_names();
      return std::count(names.begin(), names.end(), "ListUsb");
    };
    const auto before = service_ ? lists() : 0;
    if (away == Away::Stopped) {
      service_.reset();
    } else {
      for (const char* name : {"GetConfig", "ListUsb"})
        service_->script(
            name, {away == Away::Error ? FakeService::error("Testfehler: Dienst im Wartungsmodus")
                                       : FakeService::never_answer()});
    }
    // The panel's next refresh: the service's line in yellow below the stick, which stays
    // listed, greyed (never "Kein Speicher" and its plug-in prompt).
    picture_until(state + "-panel", [&](const QImage& img) {
      return has_colour(img, service_line, yellow) && has_colour(img, stick_line, grey) &&
             !has_colour(img, stick_line, green) && !has_colour(img, stick_line, yellow);
    });
    if (away != Away::Stopped) {
      EXPECT_GT(lists(), before);  // the refresh that found it so
    }
    // The service answers again: the line goes with the next refresh.
    if (!service_) start_service();
    answer(*service_);
    picture_until(state + "-panel-back", listed);
  }
  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A stick is plugged in, but from the start the service answers every request with an `Error`:
// the panel knows no stick state and says only what the service said (no "Kein Speicher", no
// plug-in prompt, no mount offer), at both sizes. Saved as tests/gui/states-{size}-error-start.png.
TEST_F(ServiceStatesUnderXvfb, AnErrorFromTheStartIsNoMissingStick) {
  auto& svc = start_service();
  for (const char* name : {"GetConfig", "ListUsb", "ListStick", "Status"})
    svc.script(name, {FakeService::error("Testfehler: Dienst im Wartungsmodus")});
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display_}};
  for (const QSize size : {QSize(1024, 600), QSize(1280, 800)}) {
    run({"xdotool", "windowsize", "--sync", std::to_string(id), std::to_string(size.width()),
         std::to_string(size.height())},
        with_env(env));
    // Until the first frame at this size with the panel's line is drawn (down to the window's
    // bottom right corner).
    const QImage img = shot_until(
        fmt::format("states-{}x{}-error-start.png", size.width(), size.height()),
        [size](const QImage& i) {
          return header_drawn(i) && i.pixelColor(100, 300) == QColor("#1e2228") &&
                 i.pixelColor(size.width() - 6, size.height() - 5) == QColor("#15181d");
        },
        size);
    ASSERT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));
    // The three stick buttons follow the service's line at once: nothing (no prompt, no mount
    // button) stands between, so the first button's top edge is above y 160.
    int first_button = 0;
    for (int y = 60; y < 300 && first_button == 0; ++y)
      if (img.pixelColor(14, y) != QColor("#1e2228") && img.pixelColor(245, y) != QColor("#1e2228"))
        first_button = y;
    EXPECT_GT(first_button, 0);
    EXPECT_LT(first_button, 160);
  }
  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The lines of the service's words on the program itself, at both sizes, driven as a user would:
// each goes once the service is seen to work again (the ✓ header line, the eject line, the line
// under the copy button), a screen without a refresh of its own asks again (the event page, the
// settings login), and a request the service takes and drops (read and closed, reset) is told as
// "Dienst antwortet nicht" in the panel and on the login. Pictures: words-{size}-{step}.png.
class ServiceWordsUnderXvfb : public ServiceStatesUnderXvfb {
 protected:
  // A tap, and the pointer parked on the title (no hover, no tooltip in the next pictures).
  void tap(int x, int y) {
    const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display_}};
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
        with_env(env));
    run({"xdotool", "mousemove", "50", "22"}, with_env(env));
  }
  // The window `id` at `size` (the screen keeps its own).
  void size_window(std::uint32_t id, QSize size) {
    run({"xdotool", "windowsize", "--sync", std::to_string(id), std::to_string(size.width()),
         std::to_string(size.height())},
        with_env({{"DISPLAY", display_}}));
  }
  // Pictures of the window's `size` as `file` until `shows` holds for one; a failure when none
  // does. The last picture taken.
  QImage picture(const std::string& file, QSize size,
                 const std::function<bool(const QImage&)>& shows,
                 const util::ProcessResult& result) {
    QImage img = shot_until(file, shows, size);
    if (img.isNull() || !shows(img))
      ADD_FAILURE() << file << " never showed" << (ended_ ? ": " + result.err_text() : "");
    return img;
  }
  // Whether the box shows the same in both pictures: a line of text that came or went changes
  // thousands of pixels, the glyphs' edges drawn again a few dozen.
  static bool same(const QImage& a, const QImage& b, const QRect& r) {
    if (a.isNull() || b.isNull()) return false;
    int differ = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
        differ += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                      std::abs(p.blue() - q.blue()) >
                  60;
      }
    return differ < 300;
  }
  // Whether text is drawn in the box: the light cores of glyphs on the dark surfaces.
  static bool text_in(const QImage& img, const QRect& r) {
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (img.pixelColor(x, y).lightness() > 120) return true;
    return false;
  }
};

TEST_F(ServiceWordsUnderXvfb, TheServicesWordsGoWhenItWorksAgain) {
  cache_one_event();
  config::Config cfg;
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::All}};
  const records::UsbInfo stick{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"};
  FakeService& svc = start_service();
  const auto answer = [&] {
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{stick}})});
    svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{{}})});
  };
  const auto error = FakeService::error("Testfehler: Dienst im Wartungsmodus");
  answer();
  window_timeout_ = 900s;  // the whole walk at two sizes on a busy machine
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  for (const QSize size : {QSize(1024, 600), QSize(1280, 800)}) {
    const int W = size.width(), H = size.height();
    const std::string at = fmt::format("{}x{}", W, H);
    SCOPED_TRACE(at);
    size_window(id, size);
    QImage before;
    const auto picture = [&](const std::string& step, const auto& shows) {
      return this->picture(fmt::format("words-{}-{}.png", at, step), size, shows, result);
    };
    const QRect panel(0, 44, 260, H - 44);
    // The header's status line, the event page's and the login's lines, the copy's line.
    const QRect status(110, 10, W - 542, 24), event_line(10, 70, 500, 18),
        login_line(130, 428, 470, 16), copy_line(270, H - 18, W - 290, 8);
    // The main page drawn at this size with the stick listed (its line green).
    const QImage answering = picture("answering", [&](const QImage& i) {
      return header_drawn(i) && i.pixelColor(W - 6, H - 5) == QColor("#15181d") &&
             i.pixelColor(18, 94).green() > 150 && i.pixelColor(100, 300) == QColor("#1e2228");
    });

    // The panel's listing taken and dropped, read and closed, then reset: it did not answer.
    for (const auto& [step, how] :
         {std::pair{"panel-read-and-closed", FakeService::close_without_answer()},
          std::pair{"panel-reset", FakeService::reset_connection()}}) {
      svc.script("ListUsb", {how});
      before = picture(step, [&](const QImage& i) { return !same(i, answering, panel); });
      const auto lists = std::ranges::count(svc.request_names(), std::string("ListUsb"));
      // The next refresh asks again and gets the same: the line stays.
      KV_WAIT_TRUE(std::ranges::count(svc.request_names(), std::string("ListUsb")) > lists, 20'000);
    }
    answer();
    picture("panel-back", [&](const QImage& i) { return same(i, answering, panel); });

    // ✓ while the service answers with an Error: its words in the header; they go once the panel
    // lists again.
    svc.script("ListUsb", {error});
    tap(W - 263, 22);
    picture("check-error", [&](const QImage& i) { return text_in(i, status); });
    answer();
    picture("check-back",
            [&](const QImage& i) { return !text_in(i, status) && same(i, answering, panel); });

    // Eject refused by the service while it lists the stick: the line stays while the panel
    // lists it, and goes once the panel lists again after it got no list.
    svc.script("Eject", {FakeService::error("Der USB-Stick wird gerade beschrieben.")});
    tap(130, 221);
    const QImage refused =
        picture("eject-refused", [&](const QImage& i) { return !same(i, answering, panel); });
    svc.script("ListUsb", {error});
    picture("eject-panel-error", [&](const QImage& i) { return !same(i, refused, panel); });
    answer();
    picture("eject-back", [&](const QImage& i) { return same(i, answering, panel); });

    // The event page ("☰") while the service answers GetConfig with an Error: its words; it asks
    // again at the panel's next answer once the service works.
    svc.script("GetConfig", {error});
    tap(W - 40, 135);
    picture("event-page-error", [&](const QImage& i) {
      return i.pixelColor(5, 300) == QColor("#15181d") && !header_drawn(i) &&
             text_in(i, event_line);
    });
    answer();
    picture("event-page-back",
            [&](const QImage& i) { return !header_drawn(i) && !text_in(i, event_line); });
    tap(52, 38);
    picture("main-again", [&](const QImage& i) { return same(i, answering, panel); });

    // The copy's stick lookup answered with an Error: the line under the copy button; it goes
    // once the panel lists again.
    svc.script("ListUsb", {error});
    tap(260 + (W - 260) / 2, H - 30);
    picture("copy-error", [&](const QImage& i) { return text_in(i, copy_line); });
    answer();
    picture("copy-back",
            [&](const QImage& i) { return !text_in(i, copy_line) && same(i, answering, panel); });

    // The settings login while GetConfig is answered with an Error, then taken and dropped.
    svc.script("GetConfig", {error});
    tap(W - 66, 22);
    picture("login-error",
            [&](const QImage& i) { return !header_drawn(i) && text_in(i, login_line); });
    answer();
    picture("login-back",
            [&](const QImage& i) { return !header_drawn(i) && !text_in(i, login_line); });
    tap(52, 38);
    picture("main-after-login", [&](const QImage& i) { return header_drawn(i); });
    svc.script("GetConfig", {FakeService::close_without_answer()});
    tap(W - 66, 22);
    picture("login-read-and-closed",
            [&](const QImage& i) { return !header_drawn(i) && text_in(i, login_line); });
    answer();
    tap(52, 38);
    picture("main-end", [&](const QImage& i) { return same(i, answering, panel); });
  }
  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A start while the service cannot read its configuration: where the lists would be, why, in
// the service's words, with no tab of the defaults; 🌐 opens a page that says the same and shows
// no layout of the defaults; once the service gives its configuration its tabs come.
// Pictures: config-{size}-{step}.png.
TEST_F(ServiceWordsUnderXvfb, AStartWithoutAReadableConfigurationShowsWhy) {
  auto& svc = start_service();
  svc.script("GetConfig",
             {FakeService::error("Konfiguration lesen: /etc/korvendal/config.json: Zeile 3, "
                                 "Spalte 7: erwartet wurde ein Wert")});
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  window_timeout_ = 600s;
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const QColor bg("#15181d");
  for (const QSize size : {QSize(1024, 600), QSize(1280, 800)}) {
    const int W = size.width(), H = size.height();
    const std::string at = fmt::format("{}x{}", W, H);
    SCOPED_TRACE(at);
    size_window(id, size);
    const auto picture = [&](const std::string& step, const auto& shows) {
      return this->picture(fmt::format("config-{}-{}.png", at, step), size, shows, result);
    };
    // Its words where the tabs and the list would be (text in the column's first lines), no
    // chip (a chip's face at 300, 68 would not be the window's colour).
    const QImage main = picture("main", [&](const QImage& i) {
      if (!header_drawn(i) || i.pixelColor(W - 6, H - 5) != bg) return false;
      bool text = false;
      for (int x = 276; x < W - 20 && !text; ++x)
        for (int y = 80; y < 110 && !text; ++y) text = i.pixelColor(x, y).lightness() > 120;
      return text;
    });
    EXPECT_EQ(main.pixelColor(300, 68), bg);
    tap(W - 163, 22);
    // The browser page: the bar with "‹ Zurück" across it, the words in the middle, no page.
    picture("browser", [&](const QImage& i) {
      bool text = false;
      for (int x = 50; x < W - 50 && !text; ++x)
        for (int y = H / 2 - 10; y < H / 2 + 30 && !text; ++y)
          text = i.pixelColor(x, y).lightness() > 120;
      return i.pixelColor(5, 22) == QColor("#1a1e24") && text;
    });
    tap(100, 22);
    picture("main-again", [&](const QImage& i) { return header_drawn(i); });
  }
  config::Config cfg;
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::All},
                     {"Konferenzen", "/KO", "", config::ViewMode::All}};
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  // The chips come with the panel's next answer (the first chip's face at 300, 68).
  shot_until(
      "config-1280x800-filled.png", [&](const QImage& i) { return i.pixelColor(300, 68) != bg; },
      QSize(1280, 800));
  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The running program started with `arg` ("" for the window) that talks to `socket`, or 0.
pid_t program_process(const std::filesystem::path& socket, const std::string& arg) {
  std::error_code ec;
  const auto program = std::filesystem::canonical(kProgram, ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code read_ec;
    if (std::filesystem::read_symlink(e.path() / "exe", read_ec) != program) continue;
    std::vector<std::string> args, env;
    for (auto [file, out] : {std::pair{"cmdline", &args}, std::pair{"environ", &env}}) {
      std::ifstream in(e.path() / file, std::ios::binary);
      for (std::string part; std::getline(in, part, '\0');) out->push_back(part);
    }
    const std::string first = args.size() > 1 ? args[1] : "";
    if (first == arg &&
        std::find(env.begin(), env.end(), "KORVENDAL_SOCKET=" + socket.string()) != env.end())
      return std::stoi(name);
  }
  return 0;
}

bool maps_library(pid_t pid, const std::string& library) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.find(library) != std::string::npos) return true;
  return false;
}

TEST_F(WindowUnderXvfb, AgainstTheRealServiceClosingTheWindowStopsIt) {
  // The real service as root in a private namespace (its /etc, /var/cache and /run are the
  // test's), its socket in the test folder. A stand-in systemctl notes the environment the
  // service hands to the programs it runs.
  const auto ns = dir_ / "ns";
  testing::write_file(ns / "etc" / "config.json", config::config_serialize_pretty({}));
  // The service hands its socket to the group it finds in its own /etc.
  fakes::add_socket_group(ns / "ovl" / "upper", gid_);
  const auto child_env = dir_ / "systemctl-env";
  testing::write_file(ns / "bin" / "systemctl", "#!/bin/sh\nenv >> " + child_env.string() + "\n");
  std::filesystem::permissions(ns / "bin" / "systemctl", std::filesystem::perms(0755));
  const auto socket = dir_ / "real.sock";
  Background daemon({"env", "KORVENDAL_SOCKET=" + socket.string(), "ASAN_OPTIONS=detect_leaks=0",
                     "sh", KV_SOURCE_DIR "/tests/daemon/ns-daemon.sh", kProgram, ns.string(),
                     "--daemon"});
  ASSERT_TRUE(korvendal::testing::eventually([&] { return std::filesystem::exists(socket); }))
      << "the service did not start";
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result, {{"KORVENDAL_STOP_DAEMON_ON_EXIT", ""}}, socket);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  // jemalloc serves the service only: the window's toolkit and web engine run on the C
  // library's allocator, and the service's programs do not inherit the preload.
  const pid_t service = program_process(socket, "--daemon");
  const pid_t gui = program_process(socket, "");
  ASSERT_GT(service, 0);
  ASSERT_GT(gui, 0);
  EXPECT_FALSE(maps_library(gui, "libjemalloc"));
  if (service_uses_jemalloc()) {
    EXPECT_TRUE(maps_library(service, "libjemalloc"));
    // Restarted with GnuTLS told not to initialise itself (it is never used).
    EXPECT_NE(testing::read_file(fmt::format("/proc/{}/environ", service))
                  .find(std::string("GNUTLS_NO_IMPLICIT_INIT=1\0", 26)),
              std::string::npos);
  }
  KV_EVENTUALLY(std::filesystem::exists(child_env));
  EXPECT_EQ(testing::read_file(child_env).find("LD_PRELOAD"), std::string::npos);
  EXPECT_EQ(testing::read_file(child_env).find("KORVENDAL_SERVICE_ALLOCATOR"), std::string::npos);
  EXPECT_EQ(testing::read_file(child_env).find("GNUTLS_NO_IMPLICIT_INIT"), std::string::npos);
  EXPECT_EQ(testing::read_file(child_env).find("KORVENDAL_SERVICE_GNUTLS"), std::string::npos);
  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The window sent Shutdown after closing: the service ends by itself (a loaded machine may
  // take its time to wind the service down).
  EXPECT_TRUE(korvendal::testing::eventually([&] { return !daemon.running(); }));
}

// The browser page opened with the header button and closed with "‹ Zurück" 30 times, as the
// kiosk user taps them: the main page is torn down and built again each round, and the window
// lives through all of it.
TEST_F(WindowUnderXvfb, BrowserPageOpensAndClosesThirtyTimes) {
  fakes::FakeHomeAssistant ha;
  auto& svc = start_service();
  config::Config cfg;
  cfg.homeassistant.url = ha.url();
  cfg.homeassistant.dashboard = "dash";
  cfg.homeassistant.kiosk = true;  // "‹ Zurück" spans the browser page's bar
  cfg.homeassistant.button_label = "HA";
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  util::ProcessResult result;
  // Chromium inside the engine frees some objects through a base of another size.
  WindowRun window =
      run_window(gid_, result, {{"ASAN_OPTIONS", "detect_leaks=0:new_delete_type_mismatch=0"}});
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display_}};
  const QColor bar("#1a1e24"), panel("#1e2228");
  auto tap = [&](int x, int y) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
        with_env(env));
  };
  // Whether the main page shows (its USB panel is there), from a picture of the screen; none
  // when no picture could be taken. The pictures stay in the test's own folder.
  const std::string now = (dir_ / "now.png").string();
  auto picture = [&] {
    const auto grab = run({"import", "-display", display_, "-window", "root", "-crop",
                           "1024x600+0+0", "+repage", now});
    return grab.exit_code == 0 ? QImage(QString::fromStdString(now)) : QImage();
  };
  auto main_page_shown = [&]() -> std::optional<bool> {
    const QImage img = picture();
    if (img.isNull()) return std::nullopt;
    return img.pixelColor(5, 5) == bar && img.pixelColor(5, 300) == panel;
  };
  auto wait_for = [&](bool main_page) {
    return korvendal::testing::eventually([&] { return main_page_shown() == main_page || ended_; },
                                          korvendal::testing::kPatience, 250ms) &&
           !ended_;
  };
  ASSERT_TRUE(wait_for(true)) << no_window(result);
  // The header buttons are the runs of non-bar colour from the right: settings, then the browser.
  int browser_x = 0;
  {
    const QImage img = picture();
    ASSERT_FALSE(img.isNull());
    std::vector<std::pair<int, int>> runs;  // [left, right] from the right edge
    for (int x = 1009; x > 500 && runs.size() < 2; --x) {
      const bool inside = img.pixelColor(x, 22) != bar;
      if (inside && (runs.empty() || runs.back().first != x + 1)) runs.push_back({x, x});
      if (inside) runs.back().first = x;
    }
    ASSERT_EQ(runs.size(), 2u);
    browser_x = (runs[1].first + runs[1].second) / 2;
  }
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tap(browser_x, 22);
    ASSERT_TRUE(wait_for(false)) << no_window(result) << result.err_text();
    // The page is closed at different points of its load (the thing tried here): at every
    // third round once it had time to load, otherwise early in its load.
    std::this_thread::sleep_for(round % 3 == 0 ? 2500ms : 600ms);
    tap(100, 22);
    ASSERT_TRUE(wait_for(true)) << no_window(result) << result.err_text();
  }
  EXPECT_FALSE(ended_) << result.err_text();
  close_and_join(id, window);
  EXPECT_EQ(result.exit_code, 0) << result.err_text();
  EXPECT_EQ(result.err_text().find("AddressSanitizer"), std::string::npos) << result.err_text();
}

// The event list from a cache of 2,000 events: the month view with its holiday, Sunday and
// copied rows, the year and the "all" view of the other types, and an event's detail page.
class EventListUnderXvfb : public WindowUnderXvfb {
 protected:
  // The picture once it shows what the step led to.
  QImage shoot(const std::string& name, const std::function<bool(const QImage&)>& shows) {
    return shot_until("20-" + name + ".png", shows);
  }
  void click(int x, int y) {
    util::RunOptions options;
    options.env = {{"DISPLAY", display_}};
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, options);
  }
};

TEST_F(EventListUnderXvfb, ViewsMarksAndTheDetailPage) {
  // Nextcloud has the audio files of the holiday's event but no trigger files, so loads find
  // nothing and the cached list stays.
  const std::int32_t year = config::current_year();
  const std::uint32_t month = config::current_month();
  const auto archive = dir_ / "archive";
  const std::string event_folder =
      fmt::format("Gottesdienste/{:04}/{:02}/{:04}-{:02}-27 Morgen", year, month, year, month);
  for (const char* f : {"01 Eingang.mp3", "02 Lesung.mp3", "03 Predigt.mp3", "04 Segen.mp3"})
    testing::write_file(archive / event_folder / f, "x");
  auto rclone = fakes::RcloneWebdav::start(archive.string(), "anna", "geheim");
  ASSERT_TRUE(rclone) << rclone.error();

  auto& svc = start_service();
  const auto folder = home_ / ".config" / "korvendal";
  std::filesystem::create_directories(folder);
  for (const auto& p : {home_ / ".config", folder}) ASSERT_EQ(::chown(p.c_str(), 65534, gid_), 0);
  auto fx = testing::write_event_cache(folder / "events-cache.json", 2000);
  ::chmod((folder / "events-cache.json").c_str(), 0644);
  fx.config.nextcloud.server_url = (*rclone)->base_url();
  fx.config.nextcloud.username = "anna";
  fx.config.nextcloud.app_password = "geheim";
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{fx.config})});
  svc.script(
      "ListUsb",
      {FakeService::reply(ipc::resp::Usb{{{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}}})});
  svc.script("ListStick",
             {FakeService::reply(ipc::resp::StickItems{{{fx.copied_entry, 1'000'000}}})});
  util::ProcessResult result;
  WindowRun window = run_window(gid_, result);
  const std::uint32_t id = wait_for_window();
  ASSERT_NE(id, 0u) << no_window(result);
  const QColor holiday("#3a3320"), sunday("#2a3a2a"), window_bg("#15181d");
  auto run_in = [](const QImage& i, const QColor& c, int x) {
    int top = -1, bottom = -1;
    for (int y = 44; y < 600; ++y)
      if (i.pixelColor(x, y) == c) {
        if (top < 0) top = y;
        bottom = y;
      }
    return std::pair{top, bottom - top + 1};
  };
  // "✓ kopiert" in green on the row below the holiday.
  auto copied_mark = [&](const QImage& i) {
    const int top = run_in(i, holiday, 700).first;
    if (top < 0) return false;
    for (int x = 700; x < 1000; ++x)
      for (int y = top + 38; y < top + 76 && y < 600; ++y)
        if (i.pixelColor(x, y).green() > 150 && i.pixelColor(x, y).red() < 140) return true;
    return false;
  };
  // Month view, newest first: day 28, the holiday (27), the copied event (26), … the Sunday;
  // the stick's entries (the copied mark) arrive with the panel's 5 s refresh.
  QImage img = shoot("month-view", copied_mark);
  ASSERT_FALSE(img.isNull());
  auto run_of = [&](const QColor& c, int x) { return run_in(img, c, x); };
  const auto [holiday_top, holiday_height] = run_of(holiday, 700);
  ASSERT_GT(holiday_top, 0);
  EXPECT_EQ(holiday_height, 38);
  // Rows are 38 px apart; the row of day 28 above is unmarked.
  EXPECT_EQ(img.pixelColor(700, holiday_top - 19), window_bg);
  // The newest Sunday of the month below: day 28 − 7·k.
  const auto [sunday_top, sunday_height] = run_of(sunday, 700);
  if (sunday_top > 0) {
    EXPECT_LE(sunday_height, 38);  // the list may cut the last visible row
    EXPECT_EQ((sunday_top - holiday_top) % 38, 0);
  }
  // The title cell starts 156 px after the row's left edge (the row's colour begins there).
  int row_left = 0;
  while (row_left < 1024 && img.pixelColor(row_left, holiday_top + 1) != holiday) ++row_left;
  int title_left = row_left + 140;
  while (title_left < 700 && img.pixelColor(title_left, holiday_top + 19) == holiday) ++title_left;
  EXPECT_GE(title_left, row_left + 156);
  EXPECT_LE(title_left, row_left + 158);
  EXPECT_TRUE(copied_mark(img));

  // The chips: Konferenzen (year view: no month choice), Jugend (all: no filter bar).
  const int chips_y = 82;
  click(423, chips_y);
  img = shoot("year-view", [&](const QImage& i) {
    return i.pixelColor(400, 140) != window_bg && i.pixelColor(620, 140) == window_bg;
  });
  EXPECT_NE(img.pixelColor(400, 140), window_bg);  // the year combo
  EXPECT_EQ(img.pixelColor(620, 140), window_bg);  // no month combo
  click(497, chips_y);
  img = shoot("all-view", [&](const QImage& i) { return i.pixelColor(400, 140) == window_bg; });
  EXPECT_EQ(img.pixelColor(400, 140), window_bg);  // no year combo either
  EXPECT_EQ(run_of(holiday, 700).first, -1);

  // Back to the services; "☰" of the holiday row opens its page with the files from Nextcloud.
  click(327, chips_y);
  img = shoot("month-view-again",
              [&](const QImage& i) { return run_in(i, holiday, 700).first == holiday_top; });
  EXPECT_EQ(run_of(holiday, 700).first, holiday_top);
  click(969, holiday_top + 19);
  img = shoot("detail-page", [&](const QImage& i) {
    return i.pixelColor(5, 300) == window_bg && i.pixelColor(512, 575) != window_bg;
  });
  EXPECT_EQ(img.pixelColor(5, 300), window_bg);    // the USB panel is gone with the main page
  EXPECT_NE(img.pixelColor(512, 575), window_bg);  // the copy button across the bottom
  // The copy button closes the page (the copy itself belongs to the copy start).
  click(512, 575);
  img = shoot("after-copy",
              [](const QImage& i) { return i.pixelColor(5, 300) == QColor("#1e2228"); });
  EXPECT_EQ(img.pixelColor(5, 300), QColor("#1e2228"));
  close_and_join(id, window);
}

}  // namespace
}  // namespace korvendal::gui
