// The site in-process with a fake service, for browser and command-line tests:
// prints "PORT <n>" once it listens and serves until standard input closes.
//   site_server [--password PW] [--delay-ms N]
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "site_harness.hpp"

int main(int argc, char** argv) {
  using namespace korvendal::httpd;
  test::SiteHarnessOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--password") options.password = argv[i + 1];
    if (key == "--delay-ms")
      options.site.login_delay_unit = std::chrono::milliseconds(std::stoi(argv[i + 1]));
  }
  try {
    test::SiteHarness site(options);
    site.fake_program("systemctl",
                      "echo \"$*\" >> '" + (site.dir() / "systemctl.log").string() + "'");
    std::filesystem::create_directories(site.dir() / "cache");
    site.service().push(LogLevel::Info, "Dienst gestartet (Version 0.0.40)", 1700000000);
    site.service().push(LogLevel::Warn, "firewalld: <script>alert(1)</script>", 1700000060);
    std::cout << "PORT " << site.port() << "\nDIR " << site.dir().string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "site_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
