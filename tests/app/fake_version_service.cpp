// A stand-in for the background service in the update tests: answers `Version` with the
// version given on the command line and `Status` with an idle (or, with --busy, an active)
// copy, on a Unix socket, one reply line per request line; with --silent it accepts, reads and
// never answers, holding each connection until the client goes. It ends on `Shutdown`, on
// SIGTERM, or by itself after two minutes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string reply_for(const std::string& line, const std::string& version, bool busy) {
  if (line == "\"Version\"" || line == "{\"Version\":null}") {
    return "{\"Version\":\"" + version + "\"}";
  }
  if (line == "\"Status\"" || line == "{\"Status\":null}") {
    return std::string("{\"Status\":{\"active\":") + (busy ? "true" : "false") +
           ",\"done\":0,\"total\":0,\"current\":\"\",\"last_error\":null}}";
  }
  if (line == "\"Shutdown\"" || line == "{\"Shutdown\":null}") return "\"Ok\"";
  return "{\"Error\":\"ungültige Anfrage: " + line + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET VERSION [--busy|--silent]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::string version = argv[2];
  const bool busy = argc > 3 && std::strcmp(argv[3], "--busy") == 0;
  const bool silent = argc > 3 && std::strcmp(argv[3], "--silent") == 0;

  const int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 8) != 0) {
    std::perror("bind");
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{srv, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const int c = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string buf;
    char chunk[512];
    bool open = true;
    while (open) {
      pollfd cp{c, POLLIN, 0};
      const int ready = ::poll(&cp, 1, silent ? 500 : 5000);
      if (ready == 0 && silent && std::chrono::steady_clock::now() < deadline) continue;
      if (ready <= 0) break;
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      if (silent) continue;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl = 0;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string reply = reply_for(line, version, busy) + "\n";
        if (::write(c, reply.data(), reply.size()) < 0) open = false;
        if (line.find("Shutdown") != std::string::npos) {
          ::close(c);
          ::unlink(path.c_str());
          return 0;
        }
      }
    }
    ::close(c);
  }
  ::unlink(path.c_str());
  return 0;
}
