#include "app/gui_loader.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "util/failure.hpp"
#include "util/process.hpp"

extern "C" const unsigned char korvendal_gui_blob_begin[];
extern "C" const unsigned char korvendal_gui_blob_end[];

namespace korvendal::app {

std::expected<void, std::string> run_embedded_gui() {
  const int fd = ::memfd_create("korvendal-gui", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_failure_text(errno));
  const unsigned char* p = korvendal_gui_blob_begin;
  while (p < korvendal_gui_blob_end) {
    const ssize_t n = ::write(fd, p, static_cast<std::size_t>(korvendal_gui_blob_end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(util::os_failure_text(e));
    }
    p += n;
  }
  // The copy is all the window needs: give back the program pages the copy read in.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(korvendal_gui_blob_begin) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(korvendal_gui_blob_end) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  // The loader maps the file by its path; the descriptor stays open for the process's life.
  // Functions are bound when first called, as a program's own libraries are: binding every one
  // of the toolkit's and the web engine's at once would hold the window's first frame.
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : "Fenstermodul nicht ladbar"));
  }
  using Entry = int (*)(char*, std::size_t);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "korvendal_gui_main"));
  if (entry == nullptr) return std::unexpected(std::string("Fenstermodul ohne Einstieg"));
  char error[2048] = {};
  if (entry(error, sizeof error) != 0) return std::unexpected(std::string(error));
  return {};
}

}  // namespace korvendal::app
