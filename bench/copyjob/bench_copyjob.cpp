// The copy job on the road the user takes: the real `korvendal --daemon` asked through its socket
// with `CopyEvent` and followed with `Status`, as the window does, its stick check between the
// files included, on a machine the size of a real one (a mount table of 24 lines, 12 block
// devices in /sys/block), against `cp -r` and `sync -f` of the same files in the same run.
//
// How to run it (as root: it makes namespaces and drops the page cache), from a build with
// -DKORVENDAL_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo:
//   bench/copyjob/bench_copyjob --benchmark_filter=CopyEvent_vs_cp
//   KV_BENCH_PROGRAM=/other/build/src/app/korvendal bench/copyjob/bench_copyjob …
// The second form measures another build of the program (an older one, for before and after)
// with the same rows. KV_BENCH_ROUNDS (default 7) sets the rounds of each row, KV_BENCH_DISK
// (default /var/tmp) where the stick lies, KV_BENCH_TMPFS (default /dev/shm) where the cache
// lies. The machine should be quiet: the counters give the spread (min, median, max) of ours ÷
// reference per round, and `uptime` before the run tells how quiet it was.
//
// BM_CopyEvent_vs_cp/{album}/{verify}: albums 0 = 2,000 × 64 KiB, 1 = 10,000 × 4 KiB,
// 2 = 20 × 50 MiB, all in the cache (on tmpfs), the stick a folder on the disk behind the
// bench's mount table. Each round runs the job and the reference one after the other, in turns
// first, each after the page cache was dropped; the reference is `cp -r` + `sync -f`, with
// verification also `sha256sum` of both trees, read back after the caches were dropped again.
// Counters: ratio_min/median/max (job ÷ reference), job_ms_… and ref_ms_… (each side's
// milliseconds), listed_ms, copying_ms and checking_ms (medians of when the status first showed
// the staging, the copy loop and the checks), server_ms (median of one listing of the event
// folder by curl before the job: the server's share, which `cp` has no part of), caches_dropped.
//
// BM_CopyEvent_syscalls/{album}/{verify}: `strace -f -c` of the whole service during one job
// (followed with `Status` every 400 ms, as the window does), and of `cp -r` + `sync -f` (with
// verification also `sha256sum` of both trees); counters job_per_file and ref_per_file, the
// tables in /tmp/kv-bench-strace-*.txt.
//
// The service runs in private mount and network namespaces (tests/daemon/ns-daemon.sh): its
// /etc, cache, /run, mount table and /sys/block are the bench's, and rclone serves the cache
// folder as the Nextcloud server on the namespace's own loopback, so nothing of the machine is
// touched.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../daemon/spawn.hpp"
#include "cache/index.hpp"
#include "config/config.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "ipc/client.hpp"
#include "nextcloud/urls.hpp"
#include "nextcloud/walks.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using Clock = std::chrono::steady_clock;

namespace {

struct Shape {
  int files;
  std::size_t size;
};
constexpr Shape kShapes[] = {{2000, 64u << 10}, {10000, 4u << 10}, {20, 50u << 20}};
constexpr const char* kStick = "/run/media/korvendal/sdb1";

fs::path base(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return fs::path(v && *v ? v : fallback);
}

int rounds() {
  const char* v = std::getenv("KV_BENCH_ROUNDS");
  return v && *v ? std::max(1, std::atoi(v)) : 7;
}

void run(const std::string& program, const std::vector<std::string>& args) {
  auto r = util::run_process(program, args);
  if (!r || !r->success()) throw std::runtime_error(program + " failed");
}

// Writes back and drops the page cache; false where the machine does not allow it.
bool drop_caches() {
  run("sync", {});
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string event_of(const Shape& s) {
  return fmt::format("Gottesdienste/2024-03-10 Abend {}x{}", s.files, s.size);
}
std::string album_of(const Shape& s) {
  return fmt::format("Abend {}x{}", s.files, s.size);
}
std::string name_of(const Shape& s, int i) {
  return fmt::format("{:05} Aufnahme.mp3", i + 1);
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A machine the size of a real one: the stick among the mounts of a desktop system, its disk
// among loop devices, a disk with partitions and a fixed disk.
void write_machine(const fs::path& dir) {
  std::string table =
      "/dev/vda2 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
      "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
      "udev /dev devtmpfs rw,nosuid,relatime,size=8000000k,nr_inodes=2000000,mode=755 0 0\n"
      "devpts /dev/pts devpts rw,nosuid,noexec,relatime,gid=5,mode=620,ptmxmode=000 0 0\n"
      "tmpfs /run tmpfs rw,nosuid,nodev,noexec,relatime,size=1600000k,mode=755 0 0\n"
      "securityfs /sys/kernel/security securityfs rw,nosuid,nodev,noexec,relatime 0 0\n"
      "tmpfs /dev/shm tmpfs rw,nosuid,nodev 0 0\n"
      "tmpfs /run/lock tmpfs rw,nosuid,nodev,noexec,relatime,size=5120k 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n"
      "pstore /sys/fs/pstore pstore rw,nosuid,nodev,noexec,relatime 0 0\n"
      "bpf /sys/fs/bpf bpf rw,nosuid,nodev,noexec,relatime,mode=700 0 0\n"
      "systemd-1 /proc/sys/fs/binfmt_misc autofs rw,relatime,fd=30,pgrp=1,timeout=0 0 0\n"
      "mqueue /dev/mqueue mqueue rw,nosuid,nodev,noexec,relatime 0 0\n"
      "hugetlbfs /dev/hugepages hugetlbfs rw,relatime,pagesize=2M 0 0\n"
      "debugfs /sys/kernel/debug debugfs rw,nosuid,nodev,noexec,relatime 0 0\n"
      "tracefs /sys/kernel/tracing tracefs rw,nosuid,nodev,noexec,relatime 0 0\n"
      "fusectl /sys/fs/fuse/connections fusectl rw,nosuid,nodev,noexec,relatime 0 0\n"
      "configfs /sys/kernel/config configfs rw,nosuid,nodev,noexec,relatime 0 0\n"
      "/dev/vda1 /boot/efi vfat rw,relatime,fmask=0077,dmask=0077 0 0\n"
      "/dev/loop0 /snap/core22/1122 squashfs ro,nodev,relatime 0 0\n"
      "/dev/loop1 /snap/firefox/3836 squashfs ro,nodev,relatime 0 0\n"
      "tmpfs /run/user/1000 tmpfs rw,nosuid,nodev,relatime,size=1600000k,mode=700 0 0\n";
  table += fmt::format("/dev/sdb1 {} vfat rw,nosuid,nodev,relatime,fmask=0022 0 0\n", kStick);
  write(dir / "mounts", table);
  const fs::path block = dir / "sys-block";
  for (int i = 0; i < 8; ++i) write(block / fmt::format("loop{}", i) / "removable", "0\n");
  write(block / "vda" / "removable", "0\n");
  fs::create_directories(block / "vda" / "vda1");
  fs::create_directories(block / "vda" / "vda2");
  write(block / "zram0" / "removable", "0\n");
  write(block / "sda" / "removable", "0\n");
  fs::create_directories(block / "sda" / "sda1");
  write(block / "sdb" / "removable", "1\n");
  fs::create_directories(block / "sdb" / "sdb1");
  fs::create_directories(dir / "media" / "korvendal" / "sdb1");
}

// The event's files in the cache folder, and an index that knows them as the listing shows
// them (a listing through an rclone of its own, outside the service's namespace).
void write_event(const fs::path& cache, const Shape& s) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(s.files) * s.size);
  std::vector<std::uint64_t> block(std::min<std::size_t>(s.size, 8u << 20) / 8);
  for (int i = 0; i < s.files; ++i) {
    const fs::path f = cache / event_of(s) / name_of(s, i);
    fs::create_directories(f.parent_path());
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    for (std::size_t left = s.size; left > 0;) {
      for (auto& w : block) w = rng();
      const std::size_t n = std::min(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  auto server = fakes::RcloneWebdav::start(cache.string(), "kiosk", "app-pw");
  if (!server) throw std::runtime_error(server.error());
  auto client = nextcloud::client_new((*server)->base_url(), 3);
  if (!client) throw std::runtime_error("client");
  auto listed = nextcloud::list_files(**client, "kiosk", "app-pw", event_of(s), 5);
  if (!listed || listed->size() != static_cast<std::size_t>(s.files)) {
    throw std::runtime_error("listing");
  }
  auto index = cache::CacheIndex::read(cache).value();
  for (const auto& f : *listed) index.record(f.path, f.size, f.modified);
  if (!index.save()) throw std::runtime_error("index");
}

void write_config(const fs::path& dir, bool verify) {
  config::Config c;
  c.nextcloud.server_url = "http://127.0.0.1:18091";
  c.nextcloud.username = "kiosk";
  c.nextcloud.app_password = "app-pw";
  c.event_types.push_back({"Gottesdienste", "/Gottesdienste/", "", config::ViewMode::Month});
  c.cache.path = "/var/cache/korvendal";
  c.cache.fill_interval_hours = 0;
  c.https_port = 18450;
  c.verify_checksum = verify;
  if (!config::save_config(c, dir / "etc" / "config.json")) throw std::runtime_error("config");
}

// When the status first showed each phase of a job, in seconds from its start: listed (the first
// file staged), on the stick (the copy loop began), checked (the checks began).
struct Phases {
  double staging = -1;
  double copying = -1;
  double checking = -1;
  void note(const std::string& current, double at) {
    const auto first = [&](double& t) {
      if (t < 0) t = at;
    };
    if (current.starts_with("Aus Cache") || current.starts_with("Lade")) first(staging);
    if (current.starts_with("Kopiere")) first(copying);
    if (current.starts_with("Prüfe")) first(checking);
  }
};

// The service with its machine, its cache holding the event of one album and rclone serving
// it, for one row: each row starts its own, so that the largest album takes its memory on
// tmpfs only while its row runs, and rclone lists a folder that was there when it started.
class Road {
 public:
  explicit Road(const Shape& s) : shape_(s) {
    dir_ = bench::service_folder("road", base("KV_BENCH_DISK", "/var/tmp"));
    std::string c = (base("KV_BENCH_TMPFS", "/dev/shm") / "kv-bench-road-cache-XXXXXX").string();
    if (!::mkdtemp(c.data())) throw std::runtime_error("mkdtemp");
    cache_ = c;
    fs::create_symlink(cache_, dir_ / "cache");
    write_machine(dir_);
    write_event(cache_, s);
    // rclone serves the cache as the Nextcloud server on the namespace's own loopback; its
    // output goes nowhere (its HTTP server writes a line for every listing a client stops
    // reading).
    write(dir_ / "in-namespace",
          fmt::format("#!/bin/sh\nset -eu\nip link set lo up\n"
                      "rclone serve webdav /var/cache/korvendal --addr 127.0.0.1:18091 "
                      "--baseurl /remote.php/dav/files/kiosk --user kiosk --pass app-pw "
                      "--config /dev/null --log-level ERROR --read-only > /dev/null 2>&1 &\n"
                      "echo $! > '{}'\n",
                      (dir_ / "rclone.pid").string()));
    fs::permissions(dir_ / "in-namespace", fs::perms::owner_all);
    write_config(dir_, false);
    socket_ = (dir_ / "k.sock").string();
    const char* other = std::getenv("KV_BENCH_PROGRAM");
    pid_ = other && *other ? bench::spawn_service(dir_, socket_, other)
                           : bench::spawn_service(dir_, socket_);
    for (int i = 0; i < 500 && !status(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!status()) throw std::runtime_error("the service did not come up");
    // The first job waits for rclone to serve in the namespace; it also makes rclone read the
    // event's folder, which it then serves from its cache to every round alike.
    for (int i = 0;; ++i) {
      reset();
      try {
        copy();
        break;
      } catch (const std::exception&) {
        if (i == 50) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }

  ~Road() {
    ipc::send_request(socket_, ipc::req::Shutdown{});
    ::waitpid(pid_, nullptr, 0);
    std::ifstream pid_file(dir_ / "rclone.pid");
    if (pid_t rclone = 0; pid_file >> rclone && rclone > 0) ::kill(rclone, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(cache_, ec);
  }

  pid_t pid() const { return pid_; }
  fs::path stick() const { return dir_ / "media" / "korvendal" / "sdb1"; }
  fs::path event_folder() const { return cache_ / event_of(shape_); }
  fs::path album() const { return stick() / album_of(shape_); }
  void set_verify(bool verify) { write_config(dir_, verify); }

  // The server's share of a job: one listing of the event folder as the job asks for it
  // (curl in the service's network namespace; its start included, a few milliseconds).
  double listing_seconds() const {
    const std::string url =
        nextcloud::webdav_url("http://127.0.0.1:18091", "kiosk", event_of(shape_)) + "/";
    const auto start = Clock::now();
    run("nsenter", {"-t", std::to_string(pid_), "-n", "--", "curl", "-sf", "-o", "/dev/null", "-u",
                    "kiosk:app-pw", "-X", "PROPFIND", "-H", "Depth: 1", "-g", url});
    return seconds_since(start);
  }

  // An empty stick and no staged files, with nothing of an earlier round owed to the disk.
  void reset() const {
    for (const auto& e : fs::directory_iterator(stick())) fs::remove_all(e.path());
    fs::remove_all(cache_ / "copy-staging");
    run("sync", {});
  }

  // One whole job through the socket, followed with `Status` every `poll` (the window asks every
  // 400 ms; the timed rows ask more often, to see the end sooner); throws unless it ended
  // "Fertig".
  void copy(std::chrono::milliseconds poll = std::chrono::milliseconds(5),
            Phases* phases = nullptr) const {
    const Shape& s = shape_;
    const std::string album = album_of(s);
    const auto start = Clock::now();
    auto started =
        ipc::send_request(socket_, ipc::req::CopyEvent{event_of(s), kStick, album, false});
    if (!started || !std::holds_alternative<ipc::resp::Ok>(*started)) {
      throw std::runtime_error("CopyEvent refused");
    }
    for (;;) {
      std::this_thread::sleep_for(poll);
      auto st = status();
      if (!st) throw std::runtime_error("Status failed");
      if (phases) phases->note(st->current, seconds_since(start));
      if (st->active) continue;
      if (st->current != "Fertig: " + album) {
        throw std::runtime_error(st->last_error.value_or(st->current));
      }
      return;
    }
  }

 private:
  std::optional<records::CopyStatus> status() const {
    auto r = ipc::send_request(socket_, ipc::req::Status{});
    if (!r || !std::holds_alternative<ipc::resp::Status>(*r)) return std::nullopt;
    return std::get<ipc::resp::Status>(*r).status;
  }

  Shape shape_;
  fs::path dir_;
  fs::path cache_;
  std::string socket_;
  pid_t pid_ = -1;
};

// `sha256sum` of both trees, a few thousand names per run.
std::vector<std::vector<std::string>> sum_args(const Road& r, const Shape& s) {
  std::vector<std::vector<std::string>> out;
  constexpr int kPerRun = 2000;
  for (int from = 0; from < s.files; from += kPerRun) {
    std::vector<std::string> args = {"--"};
    for (int i = from; i < s.files && i < from + kPerRun; ++i) {
      args.push_back((r.event_folder() / name_of(s, i)).string());
      args.push_back((r.album() / name_of(s, i)).string());
    }
    out.push_back(std::move(args));
  }
  return out;
}

// `cp -r` of the event folder and a flush of the stick's file system; with `verify`, the
// caches dropped (not counted) and `sha256sum` of both trees.
double reference(const Road& r, const Shape& s, bool verify, bool& dropped) {
  const auto sums = verify ? sum_args(r, s) : std::vector<std::vector<std::string>>{};
  auto start = Clock::now();
  run("cp", {"-r", "--", r.event_folder().string(), r.album().string()});
  run("sync", {"-f", "--", r.stick().string()});
  double seconds = seconds_since(start);
  if (verify) {
    dropped = drop_caches() && dropped;
    start = Clock::now();
    for (const auto& args : sums) run("sha256sum", args);
    seconds += seconds_since(start);
  }
  return seconds;
}

// A row that cannot run says why, and the next row still runs.
template <class Body>
void guarded(benchmark::State& state, const Body& body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void copy_vs_cp(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  const bool verify = state.range(1) != 0;
  Road r(s);
  r.set_verify(verify);
  std::vector<double> ratios, jobs, refs;
  std::vector<double> staging, copying, checking, listing;
  bool job_first = true;
  bool dropped = true;
  for (auto _ : state) {
    double job = 0;
    double ref = 0;
    for (int turn = 0; turn < 2; ++turn) {
      r.reset();
      dropped = drop_caches() && dropped;
      if ((turn == 0) == job_first) {
        listing.push_back(r.listing_seconds() * 1000);
        Phases p;
        const auto start = Clock::now();
        r.copy(std::chrono::milliseconds(5), &p);
        job = seconds_since(start);
        staging.push_back(p.staging * 1000);
        copying.push_back(p.copying * 1000);
        checking.push_back(p.checking * 1000);
      } else {
        ref = reference(r, s, verify, dropped);
      }
    }
    job_first = !job_first;
    state.SetIterationTime(job);
    ratios.push_back(job / ref);
    jobs.push_back(job * 1000);
    refs.push_back(ref * 1000);
  }
  const auto spread = [&](std::vector<double>& v, const std::string& name) {
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_median"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
  };
  spread(ratios, "ratio");
  spread(jobs, "job_ms");
  spread(refs, "ref_ms");
  // Medians of when the job's phases began (ms from its start; -1: not seen between two looks).
  for (auto [name, v] : {std::pair{"listed_ms", &staging}, std::pair{"copying_ms", &copying},
                         std::pair{"checking_ms", &checking}, std::pair{"server_ms", &listing}}) {
    std::sort(v->begin(), v->end());
    state.counters[name] = (*v)[v->size() / 2];
  }
  state.counters["caches_dropped"] = dropped ? 1 : 0;
  state.SetBytesProcessed(state.iterations() * s.files * static_cast<std::int64_t>(s.size));
  state.SetLabel(fmt::format("{} × {} KiB{}", s.files, s.size >> 10, verify ? ", verified" : ""));
}

// The calls of the strace -c table at `path` ("total" line).
double strace_total(const fs::path& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find(" total") != std::string::npos) last = line;
  }
  std::istringstream fields(last);
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() < 5) throw std::runtime_error("no strace table in " + path.string());
  return std::stod(f[3]);
}

// Every thread of `pid` is traced.
bool all_traced(pid_t pid) {
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(t.path() / "status");
    std::string line;
    bool traced = false;
    while (std::getline(in, line)) {
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) != 0;
    }
    if (!traced) return false;
  }
  return true;
}

void syscalls(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  const bool verify = state.range(1) != 0;
  if (!util::find_program("strace", std::nullopt)) {
    state.SkipWithError("strace is not installed");
    return;
  }
  Road r(s);
  r.set_verify(verify);
  const std::string tag = fmt::format("{}x{}-{}", s.files, s.size, verify ? "verified" : "plain");
  const fs::path job_table = fmt::format("/tmp/kv-bench-strace-job-{}.txt", tag);
  const fs::path cp_table = fmt::format("/tmp/kv-bench-strace-cp-{}.txt", tag);
  const fs::path sync_table = fmt::format("/tmp/kv-bench-strace-sync-{}.txt", tag);
  double job_calls = 0;
  double ref_calls = 0;
  for (auto _ : state) {
    r.reset();
    const pid_t tracer = bench::spawn({*util::find_program("strace", std::nullopt), "-f", "-c",
                                       "-o", job_table.string(), "-p", std::to_string(r.pid())},
                                      {"PATH=/usr/bin:/bin"});
    for (int i = 0; i < 500 && !all_traced(r.pid()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = Clock::now();
    r.copy(std::chrono::milliseconds(400));
    state.SetIterationTime(seconds_since(start));
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    job_calls = strace_total(job_table);

    r.reset();
    run("strace", {"-f", "-c", "-o", cp_table.string(), "cp", "-r", "--", r.event_folder().string(),
                   r.album().string()});
    run("strace", {"-f", "-c", "-o", sync_table.string(), "sync", "-f", "--", r.stick().string()});
    ref_calls = strace_total(cp_table) + strace_total(sync_table);
    if (verify) {
      const fs::path sum_table = fmt::format("/tmp/kv-bench-strace-sha256sum-{}.txt", tag);
      double sums = 0;
      for (const auto& args : sum_args(r, s)) {
        std::vector<std::string> traced = {"-f", "-c", "-o", sum_table.string(), "sha256sum"};
        traced.insert(traced.end(), args.begin(), args.end());
        run("strace", traced);
        sums += strace_total(sum_table);
      }
      ref_calls += sums;
    }
  }
  state.counters["job_per_file"] = job_calls / s.files;
  state.counters["ref_per_file"] = ref_calls / s.files;
  state.SetLabel(fmt::format("{} × {} KiB{}; tables in {}", s.files, s.size >> 10,
                             verify ? ", verified (ref with sha256sum)" : "", job_table.string()));
}

void BM_CopyEvent_vs_cp(benchmark::State& state) {
  guarded(state, [&] { copy_vs_cp(state); });
}
void BM_CopyEvent_syscalls(benchmark::State& state) {
  guarded(state, [&] { syscalls(state); });
}

}  // namespace

// Arguments: the album (0 = 2,000 × 64 KiB, 1 = 10,000 × 4 KiB, 2 = 20 × 50 MiB), verification
// (0, 1).
BENCHMARK(BM_CopyEvent_vs_cp)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(rounds());
BENCHMARK(BM_CopyEvent_syscalls)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
