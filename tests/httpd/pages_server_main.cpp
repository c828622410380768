// The site in-process for the browser scenario of its pages: a stored password, rclone's
// WebDAV server as Nextcloud over a small event tree, event types and holidays, and a
// cache folder with a symbolic link that points outside it. Prints "PORT <n>" and
// "DIR <folder>" once it listens and serves until standard input closes.
//   pages_server --password PW
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "config/config.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "site_harness.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using namespace korvendal;
  using namespace korvendal::httpd;
  test::SiteHarnessOptions options;
  options.password = "geheim";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--password") options.password = argv[i + 1];
  }
  try {
    test::SiteHarness site(options);
    site.fake_program("systemctl", "exit 0");

    const fs::path nc = site.dir() / "nextcloud";
    auto file = [](const fs::path& p, const std::string& text) {
      fs::create_directories(p.parent_path());
      test::write_file(p, text);
    };
    file(nc / "Gottesdienste" / "2024-01-07 So M Gottesdienst" / "01 Eingang.mp3", "mp3");
    file(nc / "Gottesdienste" / "2024-01-14 So A Abendmahl" / "Abendmahl.json",
         "{\"title\": \"Abendmahl\"}\n");
    file(nc / "Gottesdienste" / "2024-01-14 So A Abendmahl" / "01.mp3", "mp3");
    fs::create_directories(nc / "Gottesdienste" / "Archiv 2023");
    fs::create_directories(nc / "Proben");
    fs::create_directories(nc / "Konzerte & Feste");
    auto rclone = fakes::RcloneWebdav::start(nc.string(), "anna", "app-pw", std::nullopt,
                                             {"--dir-cache-time", "0s"});
    if (!rclone) throw std::runtime_error(rclone.error());

    const fs::path cache = site.dir() / "cache";
    file(cache / "Gottesdienste" / "2024-01-07 Gottesdienst" / "01 Eingang.mp3",
         std::string(4096, 'x'));
    file(cache / "index.json", "[]");
    file(site.dir() / "outside" / "geheim.txt", "nicht zeigen");
    fs::create_directory_symlink(site.dir() / "outside", cache / "raus");

    auto c = config::load_config(site.config_file());
    if (!c) throw std::runtime_error(c.error());
    c->nextcloud = {(*rclone)->base_url(), "anna", "app-pw"};
    c->event_types = {{"Gottesdienste", "/Gottesdienste", "", config::ViewMode::Month}};
    c->holidays = {{"Neujahr", "2024-01-01", true}, {"Heiligabend", "24.12.2024", false}};
    if (auto saved = config::save_config(*c, site.config_file()); !saved) {
      throw std::runtime_error(saved.error());
    }

    std::cout << "PORT " << site.port() << "\nDIR " << site.dir().string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "pages_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
