// The browser page with the real engine: the window (tests/browser/browser_driver) runs as the
// kiosk user would run it (uid 65534, group korvendal, Chromium's sandbox on) under Xvfb at
// 1024×600, with its configuration from a fake service and Home Assistant from the fake.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fakes/background_process.hpp"
#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/socket_group.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"

extern char** environ;

namespace korvendal::browser {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHomeAssistant;
using fakes::FakeService;
using Json = nlohmann::json;

// KV_BROWSER_DRIVER runs another build's driver (the memory figure of a build without ASan).
const std::string kDriver = std::getenv("KV_BROWSER_DRIVER") ? std::getenv("KV_BROWSER_DRIVER")
                                                             : KV_BINARY_DIR
                                "/tests/browser/browser_driver";
const std::string kShots = KV_BINARY_DIR "/shots";

util::ProcessResult run(const std::vector<std::string>& args, util::RunOptions options = {}) {
  if (!options.timeout) options.timeout = 60s;
  auto r = util::run_process(args.front(), {args.begin() + 1, args.end()}, options);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

std::string form_value(std::string_view body, std::string_view key) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string out;
      const std::string_view v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+')
          out += ' ';
        else if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
          i += 2;
        } else
          out += v[i];
      }
      return out;
    }
    pos = end + 1;
  }
  return "<missing>";
}

using Background = fakes::BackgroundProcess;

// The window with its browser page; commands on its standard input, events on its output.
class Window {
 public:
  Window(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          std::lock_guard lock(mutex_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Window() {
    send("quit");
    ::close(in_);
    const bool ended = pid_ <= 0 || korvendal::testing::eventually(
                                        [this] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; },
                                        korvendal::testing::kPatience, 100ms);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(in_, l.data(), l.size());
  }
  pid_t pid() const { return pid_; }
  // Waits until a line after `from` equals `line`; gives its index or -1.
  long wait_line(const std::string& line, std::size_t from = 0,
                 std::chrono::milliseconds limit = korvendal::testing::kPatience) {
    std::unique_lock lock(mutex_);
    long found = -1;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i] == line) return found = static_cast<long>(i), true;
      return ended_;
    });
    return found;
  }
  // Waits until a line after `from` starts with `prefix`; whether one came.
  bool wait_prefix(const std::string& prefix, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, korvendal::testing::kPatience, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].starts_with(prefix)) return true;
      return ended_;
    }) && !ended_;
  }
  std::size_t mark() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string last(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->starts_with(prefix)) return it->substr(prefix.size());
    return "<none>";
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// The newest report a page posted to the fake that matches `pred`, waiting up to `limit`.
std::optional<Json> wait_report(const FakeHomeAssistant& ha,
                                const std::function<bool(const Json&)>& pred,
                                std::chrono::milliseconds limit = korvendal::testing::kPatience) {
  std::optional<Json> last;
  korvendal::testing::eventually(
      [&] {
        for (const auto& r : ha.requests()) {
          if (r.method != "POST" || r.target != "/report") continue;
          Json j = Json::parse(r.body, nullptr, false);
          if (j.is_object()) last = j;
        }
        return last && pred(*last);
      },
      limit, 200ms);
  return last;
}

// The Home Assistant settings of a test: the fake's address, a dashboard and the kiosk flag.
config::HomeAssistant settings_for(const FakeHomeAssistant& ha, std::string dashboard, bool kiosk) {
  config::HomeAssistant cfg;
  cfg.url = ha.url();
  cfg.dashboard = std::move(dashboard);
  cfg.kiosk = kiosk;
  return cfg;
}

std::vector<fakes::HaHttpRequest> submits(const FakeHomeAssistant& ha) {
  std::vector<fakes::HaHttpRequest> out;
  for (const auto& r : ha.requests())
    if (r.target == "/auth/login_submit") out.push_back(r);
  return out;
}

pid_t parent_of(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Every process below `root` (the engine's helpers), with `root` first.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream st(e.path() / "stat");
      std::string line;
      std::getline(st, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == out[i]) out.push_back(std::stoi(name));
    }
  }
  return out;
}

long status_kb(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), {}};
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

class BrowserEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    for (const char* p : {"Xvfb", "xdotool", "setpriv", "import"})
      if (!util::find_program(p)) GTEST_SKIP() << p << " missing";
    gid_ = fakes::socket_group_id();
    temp_.emplace();
    dir_ = temp_->open_to_others().path();
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), 65534, gid_), 0);
    auto xvfb = korvendal::testing::XServer::start("1024x600x24");
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    xvfb_ = std::move(*xvfb);
    display_ = xvfb_->display();
    service_ = std::make_unique<FakeService>(dir_ / "svc.sock");
    ASSERT_EQ(::chown(service_->path().c_str(), 0, gid_), 0);
    ASSERT_EQ(::chmod(service_->path().c_str(), 0660), 0);
  }
  void TearDown() override {
    service_.reset();
    xvfb_.reset();
    temp_.reset();
  }

  std::unique_ptr<Window> start(const config::HomeAssistant& ha) {
    config::Config cfg;
    cfg.homeassistant = ha;
    service_->script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
    auto w = std::make_unique<Window>(
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=" + std::to_string(gid_),
                                 "--clear-groups", kDriver},
        std::vector<std::string>{
            "DISPLAY=" + display_, "HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(), "XDG_RUNTIME_DIR=" + home_.string(),
            "KORVENDAL_SOCKET=" + (dir_ / "svc.sock").string(),
            // Chromium inside the engine frees some objects through a base of another size.
            "ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0", "QT_QPA_PLATFORM=xcb",
            "PATH=/usr/bin:/bin"});
    EXPECT_GE(w->wait_line("started "), 0) << w->all();
    return w;
  }

  // Opens the browser page and waits for the first page.
  void open_browser(Window& w) {
    const std::size_t m = w.mark();
    w.send("browser");
    ASSERT_GE(w.wait_line("load ok", m), 0) << w.all();
  }

  // The screen as 24-`name`.png, taken again until `shows` holds for it; its path.
  std::string shot_until(const std::string& name, const std::function<bool(const QImage&)>& shows) {
    std::string path;
    korvendal::testing::eventually(
        [&] {
          path = shot(name);
          const QImage img(QString::fromStdString(path));
          return !img.isNull() && shows(img);
        },
        korvendal::testing::kPatience, 250ms);
    return path;
  }
  std::string shot(const std::string& name) {
    std::filesystem::create_directories(kShots);
    const std::string path = kShots + "/24-" + name + ".png";
    const auto r = run({"import", "-display", display_, "-window", "root", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }

  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> a{"xdotool"};
    a.insert(a.end(), args.begin(), args.end());
    util::RunOptions o;
    o.env = {{"DISPLAY", display_}};
    const auto r = run(a, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  gid_t gid_ = 0;
  std::optional<korvendal::testing::TempDir> temp_;
  std::filesystem::path dir_, home_;  // temp_'s, and the kiosk user's home in it
  std::string display_;
  std::unique_ptr<korvendal::testing::XServer> xvfb_;
  std::unique_ptr<FakeService> service_;
};

TEST_F(BrowserEngine, KioskOffBareHostReloadAndAFreshViewAfterBack) {
  FakeHomeAssistant ha;
  config::HomeAssistant cfg = settings_for(ha, "dash", false);
  auto w = start(cfg);
  open_browser(*w);
  EXPECT_GE(w->wait_line("view 1"), 0);
  EXPECT_EQ(w->last("url "), ha.url() + "/dash");
  // Nothing hidden, and the page sees a dark desktop.
  auto report = wait_report(ha, [](const Json& j) { return j.contains("header"); });
  ASSERT_TRUE(report) << w->all();
  EXPECT_EQ((*report)["header"], "block");
  EXPECT_EQ((*report)["toolbar"], "block");
  EXPECT_EQ((*report)["sidebar"], "block");
  EXPECT_EQ((*report)["dark"], true);
  const std::string plain = shot_until("dashboard-kiosk-off", [](const QImage& img) {
    return img.pixelColor(600, 44 + 20) == QColor("#03a9f4");
  });
  {
    const QImage img(QString::fromStdString(plain));
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.pixelColor(5, 5), QColor("#1a1e24"));  // the top bar around the row
    EXPECT_EQ(img.pixelColor(1020, 22), QColor("#1a1e24"));
    EXPECT_EQ(img.pixelColor(512, 22), QColor("#1f2329"));       // the URL field
    EXPECT_EQ(img.pixelColor(600, 44 + 20), QColor("#03a9f4"));  // the dashboard's header
  }

  // Empty and broken input: nothing is loaded.
  std::size_t m = w->mark();
  w->send("open    ");
  EXPECT_GE(w->wait_line("status Bitte eine URL eingeben.", m), 0) << w->all();
  m = w->mark();
  w->send("open mein ha");
  EXPECT_TRUE(w->wait_prefix("status Ungültige URL: ", m)) << w->all();
  EXPECT_TRUE(w->last("status ").starts_with("Ungültige URL: ")) << w->all();

  // A bare host and port gets "http://" and the URL line shows the result.
  m = w->mark();
  w->send("open 127.0.0.1:" + std::to_string(ha.port()));
  const std::string root = "http://127.0.0.1:" + std::to_string(ha.port()) + "/";
  EXPECT_GE(w->wait_line("url " + root, m), 0) << w->all();
  EXPECT_GE(w->wait_line("load ok", m), 0) << w->all();
  // The same address again reloads.
  auto gets = [&] {
    int n = 0;
    for (const auto& r : ha.requests()) n += r.method == "GET" && r.target == "/";
    return n;
  };
  const int before = gets();
  m = w->mark();
  w->send("open " + root);
  EXPECT_GE(w->wait_line("load ok", m), 0) << w->all();
  EXPECT_EQ(gets(), before + 1);

  // Back, and a new view that shows the last address.
  m = w->mark();
  w->send("back");
  EXPECT_GE(w->wait_line("open 0", m), 0);
  w->send("browser");
  EXPECT_GE(w->wait_line("view 2", m), 0) << w->all();
  EXPECT_GE(w->wait_line("load ok", m), 0) << w->all();
  EXPECT_EQ(w->last("url "), root);
  EXPECT_EQ(w->last("status "), "") << w->all();
}

// A page without colours of its own draws its default black text on the view's background: that
// background must be light, or the page cannot be read.
TEST_F(BrowserEngine, APageWithoutItsOwnColoursIsReadable) {
  FakeHomeAssistant ha;
  auto w = start(settings_for(ha, "dash", false));
  open_browser(*w);
  const std::size_t m = w->mark();
  w->send("open " + ha.url() + "/plain");
  EXPECT_GE(w->wait_line("url " + ha.url() + "/plain", m), 0) << w->all();
  ASSERT_TRUE(w->wait_line("load ok", m, 30s) >= 0 || w->wait_line("load failed", m, 5s) >= 0)
      << w->all();
  const QImage img(QString::fromStdString(shot_until(
      "plain-page", [](const QImage& i) { return i.pixelColor(800, 450).lightness() > 200; })));
  ASSERT_FALSE(img.isNull());
  // Far from the page's one line of text: the background it is drawn on.
  EXPECT_GT(img.pixelColor(800, 450).lightness(), 200)
      << img.pixelColor(800, 450).name().toStdString();
}

TEST_F(BrowserEngine, KioskHidesTheChromeAndReturnsFromAnotherHost) {
  FakeHomeAssistant ha;
  FakeHomeAssistant other({}, {}, "127.0.0.2");
  config::HomeAssistant cfg = settings_for(ha, "dash-late5", true);
  auto w = start(cfg);
  open_browser(*w);
  EXPECT_EQ(w->last("nav "), "0");
  // The side bar added 5 s after the load is hidden by a later pass.
  auto report = wait_report(ha, [](const Json& j) {
    return j.value("sidebar", "") == "none" && j.value("header", "") == "none";
  });
  ASSERT_TRUE(report) << w->all();
  EXPECT_EQ((*report)["header"], "none");
  EXPECT_EQ((*report)["toolbar"], "none");
  EXPECT_EQ((*report)["sidebar"], "none");
  EXPECT_EQ((*report)["padding"], "0px");
  const std::string kiosk = shot_until("dashboard-kiosk-on", [](const QImage& img) {
    return img.pixelColor(512, 22) != QColor("#1a1e24") &&
           img.pixelColor(600, 44 + 20) != QColor("#03a9f4");
  });
  {
    const QImage img(QString::fromStdString(kiosk));
    ASSERT_FALSE(img.isNull());
    // "‹ Zurück" spans the bar: button colour in the middle of the bar, bar colour at its ends.
    EXPECT_EQ(img.pixelColor(5, 22), QColor("#1a1e24"));
    EXPECT_NE(img.pixelColor(512, 22), QColor("#1a1e24"));
    EXPECT_NE(img.pixelColor(600, 44 + 20), QColor("#03a9f4"));  // no header
  }

  // Keys, clicks and the wheel reach the page by themselves.
  xdotool({"mousemove", "100", "240", "click", "1"});
  xdotool({"type", "abc"});
  xdotool({"mousemove", "600", "400", "click", "5", "click", "5", "click", "5"});
  report = wait_report(ha, [](const Json& j) {
    return j.value("probe", Json()) == "abc" && j.value("scroll", 0) > 0;
  });
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["probe"], "abc") << report->dump();
  EXPECT_GT((*report)["scroll"].get<double>(), 0) << report->dump();

  // A page on another host sends the view back to the dashboard.
  std::size_t m = w->mark();
  w->send("open " + other.url("127.0.0.2") + "/other");
  EXPECT_GE(w->wait_line("url " + other.url("127.0.0.2") + "/other", m), 0) << w->all();
  EXPECT_GE(w->wait_line("url " + ha.url() + "/dash-late5", m), 0) << w->all();
  // And stays there: nothing coming is what is tested, so there is no state to wait for.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w->last("url "), ha.url() + "/dash-late5");
}

TEST_F(BrowserEngine, AutoLoginFillsTheShadowFormOnTheConfiguredOriginOnly) {
  FakeHomeAssistant ha;
  FakeHomeAssistant other_port;
  config::HomeAssistant cfg = settings_for(ha, "auth/authorize", false);
  cfg.username = "__PASS__\"\\</script>\u2028x";
  cfg.password = "+alert(1)+\"\\'</script>";
  auto w = start(cfg);
  open_browser(*w);
  korvendal::testing::eventually([&] { return !submits(ha).empty(); });
  auto s = submits(ha);
  ASSERT_EQ(s.size(), 1u) << w->all();
  EXPECT_EQ(form_value(s[0].body, "username"), cfg.username) << s[0].body;
  EXPECT_EQ(form_value(s[0].body, "password"), cfg.password) << s[0].body;

  // Without a form: Enter on the password field; fields shown late are found too.
  for (const char* variant : {"noform", "late"}) {
    SCOPED_TRACE(variant);
    const std::size_t before = submits(ha).size();
    w->send("open " + ha.url() + "/auth/authorize?variant=" + variant);
    korvendal::testing::eventually([&] { return submits(ha).size() != before; });
    s = submits(ha);
    ASSERT_EQ(s.size(), before + 1) << w->all();
    EXPECT_EQ(form_value(s.back().body, "username"), cfg.username);
    EXPECT_EQ(form_value(s.back().body, "password"), cfg.password);
  }
  // No code ran from the values.
  auto report = wait_report(ha, [](const Json&) { return true; });
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["alerts"], Json::array());

  // Same host, another port: nothing is filled in.
  std::size_t m = w->mark();
  w->send("open " + other_port.url() + "/auth/authorize");
  EXPECT_GE(w->wait_line("load ok", m), 0);
  ASSERT_TRUE(wait_report(other_port, [](const Json&) { return true; }));
  // A filled-in form would have been sent by now (the others were within a second of their
  // report): nothing coming is what is tested.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(submits(other_port).empty());
}

// A configured address without a scheme ("localhost:8123", as the dashboard list takes it) is
// reached over http and is the origin the login is filled in on.
TEST_F(BrowserEngine, ConfiguredAddressWithoutSchemeOpensAndLogsIn) {
  FakeHomeAssistant ha;
  config::HomeAssistant cfg = settings_for(ha, "auth/authorize", false);
  cfg.url = "localhost:" + std::to_string(ha.port());
  cfg.username = "kiosk";
  cfg.password = "geheim";
  auto w = start(cfg);
  open_browser(*w);
  korvendal::testing::eventually([&] { return !submits(ha).empty(); });
  const auto s = submits(ha);
  ASSERT_EQ(s.size(), 1u) << w->all();
  EXPECT_EQ(form_value(s[0].body, "username"), "kiosk");
  EXPECT_EQ(form_value(s[0].body, "password"), "geheim");
}

TEST_F(BrowserEngine, NoLoginOverPlainHttpWhenHttpsIsConfigured) {
  FakeHomeAssistant ha;
  config::HomeAssistant cfg;
  cfg.url = "https://127.0.0.1:" + std::to_string(ha.port());
  cfg.dashboard = "";
  cfg.kiosk = false;
  cfg.username = "kiosk";
  cfg.password = "geheim";
  auto w = start(cfg);
  const std::size_t m = w->mark();
  w->send("browser");  // the https address fails: this fake speaks plain http
  EXPECT_GE(w->wait_line("load failed", m), 0) << w->all();
  w->send("open " + ha.url() + "/auth/authorize");
  EXPECT_GE(w->wait_line("load ok", m), 0) << w->all();
  ASSERT_TRUE(wait_report(ha, [](const Json&) { return true; }));
  // A form filled in after a failed login would have been sent by now: nothing coming is what
  // is tested.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(submits(ha).empty());
}

TEST_F(BrowserEngine, RendererCrashShowsTheTextAndOpenBringsThePageBack) {
  FakeHomeAssistant ha;
  config::HomeAssistant cfg = settings_for(ha, "dash", false);
  auto w = start(cfg);
  open_browser(*w);
  ASSERT_TRUE(wait_report(ha, [](const Json& j) { return j.contains("header"); }));

  // Resident memory of the window and the engine's processes with the dashboard open.
  long rss = 0, pss = 0;
  for (pid_t p : process_tree(w->pid())) {
    rss += status_kb(p, "status", "VmRSS:");
    pss += status_kb(p, "smaps_rollup", "Pss:");
    std::printf("  %d RSS %ld KiB PSS %ld KiB %.60s\n", p, status_kb(p, "status", "VmRSS:"),
                status_kb(p, "smaps_rollup", "Pss:"), cmdline(p).c_str());
  }
  std::printf("browser page memory: RSS sum %ld KiB, PSS sum %ld KiB\n", rss, pss);
  RecordProperty("rss_kib", std::to_string(rss));
  RecordProperty("pss_kib", std::to_string(pss));

  // The renderer: forked by the sandboxed zygote below the first zygote, so it carries their
  // command line.
  auto zygote = [](pid_t p) { return cmdline(p).find("--type=zygote") != std::string::npos; };
  int killed = 0;
  for (pid_t p : process_tree(w->pid())) {
    if (cmdline(p).find("--type=renderer") != std::string::npos ||
        (zygote(p) && zygote(parent_of(p)) && zygote(parent_of(parent_of(p)))))
      killed += ::kill(p, SIGKILL) == 0;
  }
  ASSERT_GT(killed, 0);
  std::size_t m = w->mark();
  EXPECT_TRUE(w->wait_prefix("status Seiten-Prozess abgestürzt: ", m)) << w->all();
  const std::string text = w->last("status ");
  EXPECT_TRUE(text.starts_with("Seiten-Prozess abgestürzt: ")) << w->all();
  EXPECT_TRUE(text.ends_with("\\n\u201EÖffnen\u201C lädt neu.")) << text;
  shot("crash");
  m = w->mark();
  w->send("open " + ha.url() + "/dash");
  EXPECT_GE(w->wait_line("load ok", m), 0) << w->all();
  EXPECT_EQ(w->last("status "), "");
}

}  // namespace
}  // namespace korvendal::browser
