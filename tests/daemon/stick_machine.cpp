#include "stick_machine.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace korvendal::daemon::testing {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void script(const fs::path& p, const std::string& body) {
  write(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

StickMachine::StickMachine(const fs::path& root) : root_(root) {
  media = root / "run" / "media" / "korvendal";
  host.sys_block = (root / "sys" / "block").string();
  host.proc_mounts = (root / "mounts").string();
  host.proc_mountinfo = (root / "mountinfo").string();
  host.media_dir = media.string();
  host.stick_prefixes = {(root / "run" / "media").string() + "/"};
  host.run.search_path = (root / "bin").string();
  fs::create_directories(host.sys_block);
  write(host.proc_mounts, "/dev/root / ext4 rw 0 0\n");
  const std::string table = host.proc_mounts;
  const std::string log = (root / "calls").string();
  const std::string fail = (root / "fail").string();
  // Each program logs its arguments and fails when a file fail/NAME holds an error text.
  const std::string common = "echo \"$(basename \"$0\") $*\" >> '" + log +
                             "'\n"
                             "f='" +
                             fail +
                             "'/$(basename \"$0\")\n"
                             "if [ -s \"$f\" ]; then cat \"$f\" >&2; exit 32; fi\n";
  // mount -o OPTS -- DEVICE DIR: the stick's file system is vfat.
  script(root / "bin" / "mount", common +
                                     "while [ \"$1\" != \"--\" ]; do shift; done; shift\n"
                                     "if grep -q \"^$1 \" '" +
                                     table +
                                     "'; then\n"
                                     "  echo \"mount: $2: $1 already mounted\" >&2; exit 32\n"
                                     "fi\n"
                                     "echo \"$1 $2 vfat rw,nosuid,nodev 0 0\" >> '" +
                                     table + "'\n");
  // umount [-l] -- DIR: drops the line of that mount point.
  script(root / "bin" / "umount", common +
                                      "[ \"$1\" = \"-l\" ] && shift\n"
                                      "[ \"$1\" = \"--\" ] && shift\n"
                                      "awk -v mp=\"$1\" '$2 != mp' '" +
                                      table + "' > '" + table + ".new' && mv '" + table +
                                      ".new' '" + table + "'\n");
  script(root / "bin" / "sync", common);
  fs::create_directories(root / "fail");
}

void StickMachine::add_disk(const std::string& name, bool removable,
                            const std::vector<std::string>& parts) {
  const fs::path disk = fs::path(host.sys_block) / name;
  write(disk / "removable", removable ? "1\n" : "0\n");
  // The kernel gives each partition a "partition" file.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    write(disk / parts[i] / "partition", std::to_string(i + 1) + "\n");
  }
}

void StickMachine::remove_disk(const std::string& name) {
  fs::remove_all(fs::path(host.sys_block) / name);
}

void StickMachine::pull(const std::string& disk) {
  remove_disk(disk);
}

void StickMachine::add_mount(const std::string& device, const std::string& mountpoint,
                             const std::string& fstype) {
  std::ofstream(host.proc_mounts, std::ios::app)
      << device << " " << mountpoint << " " << fstype << " rw 0 0\n";
}

std::string StickMachine::table() const {
  return read(host.proc_mounts);
}
std::string StickMachine::calls() const {
  return read(root_ / "calls");
}

void StickMachine::fail_program(const std::string& program, const std::string& err) {
  write(root_ / "fail" / program, err);
}

}  // namespace korvendal::daemon::testing
