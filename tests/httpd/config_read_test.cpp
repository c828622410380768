// Requests read config.json before their handler (the password check, the first-run check):
// a read that does not come back holds up only that request, never the site's request threads.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "site_harness.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;
using namespace std::chrono_literals;

namespace {

// config.json as a FIFO: a reader waits there until the test holds it open without giving a
// byte, as a disk that does not answer would, and sees an empty file once the test lets go.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& path) : path_(path) {
    fs::remove(path_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ~HeldFile() { release(); }

  // Waits until a reader has the file open (bounded), then keeps it waiting for its first byte.
  bool hold(std::chrono::milliseconds limit = korvendal::testing::kPatience) {
    bool refused = false;
    korvendal::testing::eventually(
        [&] {
          // Without a reader a writer that does not wait is refused (ENXIO).
          fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          refused = fd_ < 0 && errno != ENXIO;
          return fd_ >= 0 || refused;
        },
        limit);
    return fd_ >= 0;
  }
  // The reader sees the end of an empty file.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

struct HeldCase {
  const char* name;
  std::optional<std::string> password;  // stored before the file is held
  HttpCall call;
};

// A failing case is named, not dumped.
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

HttpCall status_with_password() {
  HttpCall c;
  c.target = "/status";
  c.user_password = "admin:richtig";
  return c;
}

HttpCall first_run_password() {
  HttpCall c;
  c.method = "POST";
  c.target = "/setup";
  c.body = "password=neu";
  return c;
}

class ConfigReadTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(ConfigReadTest, AReadThatDoesNotComeBackHoldsUpNoRequestThread) {
  SiteHarnessOptions o;
  o.password = GetParam().password;
  // One request thread: a read on it would leave none for anyone else.
  o.io_threads = 1;
  SiteHarness site(o);
  const auto port = site.port();
  const auto ca = site.cert_file();
  std::future<long> held;
  HeldFile file(site.config_file());

  held = std::async(std::launch::async, [&] {
    Client client(port, ca);
    return client.call(GetParam().call).status;
  });
  ASSERT_TRUE(file.hold()) << "the request never read config.json";
  // The read under way: another client is answered all the same.
  Client other(port, ca);
  long health = 0;
  EXPECT_NO_THROW(health = other.get("/healthz").status);
  EXPECT_EQ(health, 200);

  // The read comes back empty: the held request is answered that the file cannot be read.
  file.release();
  EXPECT_EQ(held.get(), 500);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ConfigReadTest,
    ::testing::Values(HeldCase{"PasswordCheck", "richtig", status_with_password()},
                      HeldCase{"FirstRunCheck", std::nullopt, first_run_password()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
