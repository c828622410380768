/*
 * Makes and removes the throwaway folder, and holds the helpers that write and read files for
 * tests. The constructor picks the parent folder and lets mkdtemp create a unique one below it;
 * the destructor removes the tree, and only when that fails restores the owner's permissions and
 * tries again.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace korvendal::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& base) {
  fs::path where = base;
  if (where.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    where = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
  }
  // mkdtemp writes the final name over the six X in place, so the string must be modifiable.
  std::string templ = (where / "kv-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  // The overloads with an error code keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // A folder the test made unreadable or unwritable: given back to its owner, then removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because changing permissions follows them and could reach a folder
    // outside. A folder is opened before the iterator steps into it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

const TempDir& TempDir::open_to_others() const {
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  return *this;
}

void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_script(const fs::path& p, std::string_view body) {
  // The interpreter line is added here, so `body` holds the commands only.
  write_file(p, std::string("#!/bin/sh\n") + std::string(body));
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace korvendal::testing
