#pragma once
// The group the tests run the kiosk user with. The window needs only its number; the service
// knows the socket's group by its name "korvendal", which a test gives the service in the
// service's own /etc (an overlay), never in the machine's.
#include <grp.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>

namespace korvendal::fakes {

// The machine's group "korvendal" when it has one, else a gid no group of the machine uses.
inline gid_t socket_group_id() {
  if (const group* g = ::getgrnam("korvendal")) return g->gr_gid;
  for (gid_t gid = 4711; gid < 60000; ++gid)
    if (::getgrgid(gid) == nullptr) return gid;
  return 4711;
}

// Where the machine has no group "korvendal": the upper layer `upper` of an overlay over /etc
// gets the machine's group file with that group added as `gid`.
inline void add_socket_group(const std::filesystem::path& upper, gid_t gid) {
  if (::getgrnam("korvendal") != nullptr) return;
  std::filesystem::create_directories(upper);
  std::filesystem::copy_file("/etc/group", upper / "group",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(upper / "group", std::ios::app) << "korvendal:x:" << gid << ":\n";
}

}  // namespace korvendal::fakes
