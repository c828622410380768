// Window start as the user gets it: the first frame of the shipped program with 2,000 and 20,000
// cached events against the toolkit's floor, every child a program of its own started the same
// way (as the kiosk user: nobody with the socket's group, a writable cache folder for the GL
// shader cache), on xcb under Xvfb and offscreen, in interleaved rounds.
//
// Ours is `korvendal --kiosk` with a running `korvendal --daemon` (private mount and network
// namespaces, its folders the benchmark's own). The references link only Qt: an empty Qt Quick
// window, a Fusion window with the main page's kinds of controls, and that window with the web
// engine initialised (the floor this window can reach).
//
// Frames are read from Qt's own render-loop log (QT_LOGGING_RULES), stamped by Qt with its
// monotonic clock (QT_MESSAGE_PATTERN "%{time boot}"); the window marks its 300 ms applies and
// its list rebuilds in the same log. Reported per child: the first frame, the first frame that
// shows the cached rows (and which apply brought them), and (xcb, 20,000 events) one rebuild
// from a tap on an event type to the frame on screen.
//
// The goals as same-run ratios, min–median–max over the rounds: the frame with the cached rows
// (2,000 and 20,000 events) against the floor's first frame of the same round, and (xcb) a tap that
// shows a 20,000-row "all" list against a tap on the car-radio check box in the same child, each
// from the tap's release reaching the window to the frame that shows what it changed.
//
//   bench_gui_start [ROUNDS]     as root; ROUNDS defaults to 5
//   KV_BENCH_ONLY=window-20000 runs one child (kind-events; window-all-20000 the taps),
//   KV_BENCH_VERBOSE=1 shows its log, KV_BENCH_SHOT=FILE.png saves the screen once the rows are
//   shown (xcb; window-all-20000: once the "all" list is), KV_BENCH_REBUILDS=N measures N
//   rebuilds (tap pairs) per child instead of one
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "config/config.hpp"
#include "event_cache_fixture.hpp"
#include "fakes/background_process.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvendal;

constexpr uid_t kKioskUid = 65534;
// The tabs of the first two event types ("Gottesdienste", "Konferenzen") and of the third, in
// the "all" view ("Jugend"), and the car-radio check box, at 1024×600.
constexpr int kTabFirstX = 328, kTabOtherX = 423, kTabAllX = 497, kTabY = 82;
constexpr int kCheckBoxX = 287, kCheckBoxY = 531;

double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A child process with its standard output and error on one pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    started_ms = now_ms();
    if (::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      for (int i = 0; i < 40 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output, or nothing once `deadline_ms` passed or the child closed it.
  std::optional<std::string> line(double deadline_ms) {
    while (true) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const double left = deadline_ms - now_ms();
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left) + 1) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool ok() const { return pid_ > 0; }
  double started_ms = 0;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// A log line "<seconds>.<millis> <category>: <message>" as QT_MESSAGE_PATTERN below makes it.
struct LogLine {
  double at_ms = 0;
  std::string text;
};
std::optional<LogLine> parse(const std::string& line) {
  double seconds = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), " %lf %n", &seconds, &used) != 1) return {};
  return LogLine{seconds * 1e3, line.substr(static_cast<std::size_t>(used))};
}
// A frame drawn and handed to the screen. The threaded loop (xcb) also reports a pass in which the
// window was not ready yet and nothing was drawn: that report has every time at 0 ms (a drawn
// frame of 1024×600 under Xvfb never has), and it is not a frame on screen.
bool is_frame(const LogLine& l) {
  if (l.text.find("syncAndRender: frame rendered in 0ms, sync=0, render=0, swap=0") !=
      std::string::npos)
    return false;
  return l.text.find("frame rendered") != std::string::npos ||
         l.text.find("Frame rendered") != std::string::npos;
}

struct Measure {
  int round = 0;
  double first_frame = 0;        // ms from spawn
  double rows_frame = 0;         // ms from spawn; 0 for the references
  int rows_tick = 0;             // the 300 ms apply (1: the first) whose rebuild brought the rows
  double after_tick = 0;         // ms from that apply to the frame that shows the rows
  std::vector<double> rebuilds;  // ms from a rebuild's start to its frame; none where not measured
  // ms from a tap's release in the window to the frame that shows its change: the "all" list of
  // 20,000 rows, the check box (the "all" child only)
  std::vector<double> all_taps, box_taps;
};

struct Setup {
  fs::path dir;
  fs::path program;
  fs::path refs;
  gid_t gid = 0;
  std::string display;                       // empty: offscreen
  std::pair<int, int> tap_other, tap_first;  // two event-type tabs, for the rebuild
};

std::vector<std::string> child_env(const Setup& s, const fs::path& config_home) {
  std::vector<std::string> env{
      "PATH=/usr/bin:/bin",
      "HOME=" + (s.dir / "home").string(),
      "XDG_CONFIG_HOME=" + config_home.string(),
      "XDG_CACHE_HOME=" + (s.dir / "home" / "cache").string(),
      "XDG_RUNTIME_DIR=" + (s.dir / "home" / "run").string(),
      "LANG=C.UTF-8",
      "KORVENDAL_SOCKET=" + (s.dir / "service" / "k.sock").string(),
      "QT_LOGGING_RULES=qt.scenegraph.time.renderloop.debug=true;korvendal.window.list.debug=true;"
      "qt.quick.mouse.debug=true",
      "QT_MESSAGE_PATTERN=%{time boot} %{category}: %{message}",
  };
  if (s.display.empty())
    env.push_back("QT_QPA_PLATFORM=offscreen");
  else
    env.push_back("DISPLAY=" + s.display);
  return env;
}

void tap(const Setup& s, std::pair<int, int> at) {
  const std::string cmd =
      fmt::format("DISPLAY={} xdotool mousemove {} {} click 1", s.display, at.first, at.second);
  (void)std::system(cmd.c_str());
}

// The screen as it is now, for checking where the tapped tabs are.
void screenshot(const Setup& s, const char* file) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string cmd = fmt::format("DISPLAY={} import -window root {}", s.display, file);
  (void)std::system(cmd.c_str());
}

// A tap's release as the window's delivery of mouse events logs it.
bool is_release(const LogLine& l) {
  return l.text.rfind("qt.quick.mouse:", 0) == 0 &&
         l.text.find("MouseButtonRelease") != std::string::npos;
}

// The "all" child: a tap on the "all" list's tab and one on the check box, in turns, each from its
// release to the frame that shows its change (for the list: the first frame after its rebuild).
std::optional<Measure> run_taps(const Setup& s, Child& child, double deadline) {
  Measure m;
  static const int count = std::max(1, std::atoi(std::getenv("KV_BENCH_REBUILDS") ?: "1"));
  static const bool verbose = std::getenv("KV_BENCH_VERBOSE") != nullptr;
  enum class Step { rows, away, all, box } step = Step::rows;
  bool rows_ready = false, rebuilt = false;
  double released = 0;
  auto next = [&](Step to, std::pair<int, int> at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rebuilt = false;
    released = 0;
    step = to;
    tap(s, at);
  };
  while (auto raw = child.line(deadline)) {
    const auto l = parse(*raw);
    if (verbose)
      std::fprintf(stderr, "  [all +%.0f] %s\n", l ? l->at_ms - child.started_ms : 0.0,
                   raw->c_str());
    if (!l) continue;
    if (is_release(*l)) {
      if (released == 0) released = l->at_ms;
      continue;
    }
    if (const auto at = l->text.find("rebuild done rows="); at != std::string::npos) {
      rebuilt = true;
      if (std::atoi(l->text.c_str() + at + 18) > 0) rows_ready = true;
      continue;
    }
    if (!is_frame(*l)) continue;
    if (m.first_frame == 0) m.first_frame = l->at_ms - child.started_ms;
    switch (step) {
      case Step::rows:
        if (rows_ready) next(Step::away, {kTabOtherX, kTabY});
        break;
      case Step::away:
        if (rebuilt) next(Step::all, {kTabAllX, kTabY});
        break;
      case Step::all:
        if (!rebuilt || released == 0) break;
        m.all_taps.push_back(l->at_ms - released);
        if (const char* shot = std::getenv("KV_BENCH_SHOT"); shot && m.all_taps.size() == 1)
          screenshot(s, shot);
        next(Step::box, {kCheckBoxX, kCheckBoxY});
        break;
      case Step::box:
        if (released == 0) break;
        m.box_taps.push_back(l->at_ms - released);
        if (static_cast<int>(m.box_taps.size()) >= count) return m;
        next(Step::away, {kTabOtherX, kTabY});
        break;
    }
  }
  return {};
}

// Starts one child and reads its log until what is measured for it has been seen.
std::optional<Measure> run_child(const Setup& s, const std::string& kind, int events) {
  const bool all = kind == "window-all";
  const bool ours = kind == "window" || all;
  const fs::path config_home =
      s.dir / (all ? std::string("config-all") : fmt::format("config-{}", events));
  std::vector<std::string> args{"setpriv", fmt::format("--reuid={}", kKioskUid),
                                fmt::format("--regid={}", s.gid), "--clear-groups", "--"};
  args.push_back(ours ? s.program.string() : (s.refs / ("bench_gui_ref_" + kind)).string());
  if (ours) args.push_back("--kiosk");
  Child child(args, child_env(s, config_home));
  if (!child.ok()) return {};
  const double deadline = child.started_ms + 60'000;
  if (all) return run_taps(s, child, deadline);
  Measure m;
  // Ours: first frame → a rebuild with rows → the frame that shows them; then (xcb, 20,000)
  // a tap on another type, its frame, a tap back, and the frame after that rebuild.
  enum class Step { rows, away, back } step = Step::rows;
  bool rows_ready = false, rebuilt = false;
  double rebuild_start = 0;
  int ticks = 0;
  double tick_at = 0;
  const bool measure_rebuild = ours && events >= 20000 && !s.display.empty();
  static const bool verbose = std::getenv("KV_BENCH_VERBOSE") != nullptr;
  static const char* shot = std::getenv("KV_BENCH_SHOT");
  static const int rebuild_count = std::max(1, std::atoi(std::getenv("KV_BENCH_REBUILDS") ?: "1"));
  while (auto raw = child.line(deadline)) {
    const auto l = parse(*raw);
    if (verbose)
      std::fprintf(stderr, "  [%s %d +%.0f] %s\n", kind.c_str(), events,
                   l ? l->at_ms - child.started_ms : 0.0, raw->c_str());
    if (!l) continue;
    if (l->text.find("apply tick") != std::string::npos) {
      ++ticks;
      tick_at = l->at_ms;
      continue;
    }
    if (l->text.find("rebuild start") != std::string::npos) {
      if (step == Step::back) rebuild_start = l->at_ms;
      continue;
    }
    if (const auto at = l->text.find("rebuild done rows="); at != std::string::npos) {
      rebuilt = true;
      if (!rows_ready && std::atoi(l->text.c_str() + at + 18) > 0) {
        rows_ready = true;
        m.rows_tick = ticks;
      }
      continue;
    }
    if (!is_frame(*l)) continue;
    if (m.first_frame == 0) m.first_frame = l->at_ms - child.started_ms;
    if (!ours) return m;
    switch (step) {
      case Step::rows:
        if (!rows_ready) break;
        m.rows_frame = l->at_ms - child.started_ms;
        m.after_tick = l->at_ms - tick_at;
        if (shot && !s.display.empty()) screenshot(s, shot);
        if (!measure_rebuild) return m;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rebuilt = false;
        tap(s, s.tap_other);
        step = Step::away;
        break;
      case Step::away:
        if (!rebuilt) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rebuilt = false;
        tap(s, s.tap_first);
        step = Step::back;
        break;
      case Step::back:
        if (!rebuilt || rebuild_start == 0) break;
        m.rebuilds.push_back(l->at_ms - rebuild_start);
        if (static_cast<int>(m.rebuilds.size()) >= rebuild_count) return m;
        rebuild_start = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rebuilt = false;
        tap(s, s.tap_other);
        step = Step::away;
        break;
    }
  }
  return {};
}

// "min–median–max" of `v`.
std::string spread(std::vector<double> v) {
  if (v.empty()) return "–";
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return fmt::format("{:.2f}–{:.2f}–{:.2f}", v.front(), mid, v.back());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool run_shell(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

// The service in private mount and network namespaces: /etc/korvendal, /var/cache/korvendal,
// /run and the systemd folder are the benchmark's own, and the group exists only in there.
std::unique_ptr<fakes::BackgroundProcess> start_service(const Setup& s) {
  const fs::path d = s.dir / "service";
  const std::string script = fmt::format(R"(set -e
mount -t overlay overlay -o lowerdir=/etc,upperdir={d}/ovl/upper,workdir={d}/ovl/work /etc
mkdir -p /etc/korvendal /etc/systemd/system
mount --bind {d}/etc /etc/korvendal
mount --bind {d}/systemd /etc/systemd/system
mount -t tmpfs tmpfs /var/cache
mkdir -p /var/cache/korvendal
mount --bind {d}/cache /var/cache/korvendal
mount -t tmpfs tmpfs /run
getent group korvendal >/dev/null || echo "korvendal:x:{gid}:" >> /etc/group
PATH={d}/bin:$PATH KORVENDAL_SOCKET={d}/k.sock exec {program} --daemon
)",
                                         fmt::arg("d", d.string()), fmt::arg("gid", s.gid),
                                         fmt::arg("program", s.program.string()));
  auto p = std::make_unique<fakes::BackgroundProcess>(std::vector<std::string>{
      "unshare", "-m", "-n", "--propagation", "private", "--", "/bin/sh", "-c", script});
  for (int i = 0; i < 300 && !fs::exists(d / "k.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(d / "k.sock")) return nullptr;
  return p;
}

void prepare(Setup& s) {
  const fs::path d = s.dir / "service";
  for (const char* sub : {"etc", "cache", "bin", "systemd", "ovl/upper", "ovl/work"})
    fs::create_directories(d / sub);
  for (const char* fake : {"systemctl", "firewall-cmd"}) {
    const fs::path f = d / "bin" / fake;
    run_shell(fmt::format("printf '#!/bin/sh\\nexit 0\\n' > {0}; chmod 755 {0}", f.string()));
  }
  for (int events : {2000, 20000}) {
    const fs::path home = s.dir / fmt::format("config-{}", events) / "korvendal";
    fs::create_directories(home);
    auto fx = gui::testing::write_event_cache(home / "events-cache.json", events);
    if (events == 2000) {
      fx.config.https_port = 18447;
      fx.config.auto_mount = false;
      fx.config.cache.fill_interval_hours = 0;
      fx.config.nextcloud.server_url = "http://127.0.0.1:9";
      (void)config::save_config(fx.config, d / "etc" / "config.json");
    }
  }
  {
    // The "all" child: the third type ("Jugend", shown whole) holds 20,000 events.
    const fs::path home = s.dir / "config-all" / "korvendal";
    fs::create_directories(home);
    (void)gui::testing::write_event_cache(home / "events-cache.json", 200);
    auto cache = config::EventCache::load(home / "events-cache.json");
    std::vector<event::EventFolder> many;
    const std::int32_t year = config::current_year();
    for (int i = 0; i < 20000; ++i)
      many.push_back(
          gui::testing::cached_event("Jugend",
                                     {year - i / 336, static_cast<std::uint32_t>(12 - i / 28 % 12),
                                      static_cast<std::uint32_t>(28 - i % 28)},
                                     "Lager", fmt::format("Freizeit {}", i + 1)));
    std::reverse(many.begin(), many.end());  // oldest first, as a walk by folder name finds them
    cache.insert("Jugend", std::move(many));
    (void)cache.save(home / "events-cache.json");
  }
  fs::create_directories(s.dir / "home" / "cache");
  fs::create_directories(s.dir / "home" / "run");
  run_shell(
      fmt::format("chmod 755 {0} {0}/service && chown -R {1} {0}/home {0}/config-2000 "
                  "{0}/config-20000 {0}/config-all && chmod 700 {0}/home/run",
                  s.dir.string(), kKioskUid));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // KV_BENCH_ONLY=window-20000 (kind-events) runs one child; KV_BENCH_VERBOSE shows its log.
  const char* only = std::getenv("KV_BENCH_ONLY");
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_gui_start: needs root (namespaces for the service, setpriv)\n");
    return 2;
  }
  Setup s;
  s.program = KV_PROGRAM;
  s.refs = fs::path(KV_REFS_DIR);
  const group* g = ::getgrnam("korvendal");
  s.gid = g ? g->gr_gid : 4711;
  s.tap_other = {kTabOtherX, kTabY};
  s.tap_first = {kTabFirstX, kTabY};
  std::string tmpl = (fs::temp_directory_path() / "kv-bench-start-XXXXXX").string();
  s.dir = ::mkdtemp(tmpl.data());
  prepare(s);
  auto service = start_service(s);
  if (!service) {
    std::fprintf(stderr, "bench_gui_start: the service did not start\n");
    return 1;
  }

  const std::vector<std::pair<std::string, int>> children{{"empty", 0},      {"controls", 0},
                                                          {"webengine", 0},  {"window", 2000},
                                                          {"window", 20000}, {"window-all", 20000}};
  for (const bool xcb : {true, false}) {
    std::unique_ptr<korvendal::testing::XServer> xvfb;
    s.display.clear();
    if (xcb) {
      auto x = korvendal::testing::XServer::start("1024x600x24");
      if (!x) {
        std::fprintf(stderr, "bench_gui_start: %s\n", x.error().c_str());
        return 1;
      }
      xvfb = std::move(*x);
      s.display = xvfb->display();
    }
    std::map<std::string, std::vector<Measure>> results;
    // One unmeasured start of each child first: the shader and font caches are then warm.
    for (int round = -1; round < rounds; ++round)
      for (const auto& [kind, events] : children) {
        if (only && fmt::format("{}-{}", kind, events) != only) continue;
        if (kind == "window-all" && !xcb) continue;  // taps need the X server
        const auto m = run_child(s, kind, events);
        // The last child's exit ends its X connection and the server resets: let that settle
        // before the next child starts, so no child pays for the one before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string name = events ? fmt::format("{} {}", kind, events) : kind;
        if (!m) {
          std::fprintf(stderr, "bench_gui_start: %s showed no frame\n", name.c_str());
          continue;
        }
        if (round < 0) continue;
        results[name].push_back(*m);
        results[name].back().round = round;
      }
    auto med = [&](const std::string& name, double Measure::*field) {
      std::vector<double> v;
      for (const Measure& m : results[name]) v.push_back(m.*field);
      return median(v);
    };
    auto med_rebuild = [&](const std::string& name) {
      std::vector<double> v;
      for (const Measure& m : results[name])
        v.insert(v.end(), m.rebuilds.begin(), m.rebuilds.end());
      return median(v);
    };
    const double floor = med("webengine", &Measure::first_frame);
    fmt::print("\n{} ({} rounds, medians in ms)\n", xcb ? "xcb under Xvfb" : "offscreen", rounds);
    // "rows shown": the frame with the cached rows; "tick": which 300 ms apply brought them (the
    // largest over the rounds) and how long after it their frame came (median).
    fmt::print("{:<36}{:>12}{:>10}{:>12}{:>12}{:>10}\n", "child", "first frame", "× floor",
               "rows shown", "tick", "rebuild");
    const std::vector<std::pair<std::string, std::string>> rows{
        {"empty", "empty Qt Quick window"},
        {"controls", "Fusion window with controls"},
        {"webengine", "  … with web engine (floor)"},
        {"window 2000", "korvendal, 2,000 cached events"},
        {"window 20000", "korvendal, 20,000 cached events"}};
    for (const auto& [key, label] : rows) {
      const double first = med(key, &Measure::first_frame);
      const double shown = med(key, &Measure::rows_frame);
      const double rebuild = med_rebuild(key);
      int tick = 0;
      for (const Measure& m : results[key]) tick = std::max(tick, m.rows_tick);
      const double after = med(key, &Measure::after_tick);
      fmt::print("{:<36}{:>12.0f}{:>10.2f}{:>12}{:>12}{:>10}\n", label, first,
                 floor > 0 ? first / floor : 0.0, shown > 0 ? fmt::format("{:.0f}", shown) : "",
                 tick > 0 ? fmt::format("#{} +{:.0f}", tick, after) : "",
                 rebuild > 0 ? fmt::format("{:.0f}", rebuild) : "");
    }
    // The goals, as ratios within one round (rows) or one child (taps).
    // A round in which the floor or the window showed nothing counts for neither.
    auto rows_ratio = [&](const std::string& name) {
      std::vector<double> out;
      for (const Measure& ours : results[name])
        for (const Measure& floor : results["webengine"])
          if (floor.round == ours.round && floor.first_frame > 0 && ours.rows_frame > 0)
            out.push_back(ours.rows_frame / floor.first_frame);
      return out;
    };
    std::vector<double> tap_ratio;
    std::vector<double> all_ms, box_ms;
    for (const Measure& m : results["window-all 20000"]) {
      all_ms.insert(all_ms.end(), m.all_taps.begin(), m.all_taps.end());
      box_ms.insert(box_ms.end(), m.box_taps.begin(), m.box_taps.end());
      for (std::size_t i = 0; i < std::min(m.all_taps.size(), m.box_taps.size()); ++i)
        if (m.box_taps[i] > 0) tap_ratio.push_back(m.all_taps[i] / m.box_taps[i]);
    }
    for (const auto& [key, label] :
         {std::pair{"window 2000", "2,000"}, {"window 20000", "20,000"}}) {
      const auto ratio = rows_ratio(key);
      fmt::print("rows of {} shown / floor's first frame (min–median–max, {} rounds): {}\n", label,
                 ratio.size(), spread(ratio));
    }
    if (xcb)
      fmt::print(
          "tap showing 20,000 rows / check-box tap (min–median–max, {} pairs): {}  "
          "(median {:.1f} ms / {:.1f} ms)\n",
          tap_ratio.size(), spread(tap_ratio), median(all_ms), median(box_ms));
  }
  service.reset();
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  return 0;
}
