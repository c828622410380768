#pragma once
// Starting programs for the service benchmarks: any program with exactly the given arguments
// and environment, and the real service in private namespaces on a folder of its own.
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvendal::bench {

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// A fresh folder BASE/kv-bench-NAME-XXXXXX for one service: its etc/ (the service's
// /etc/korvendal) and bin/ with stand-ins for systemctl and firewall-cmd, which this machine
// lacks.
inline std::filesystem::path service_folder(const std::string& name,
                                            const std::filesystem::path& base = "/tmp") {
  std::string pattern = (base / ("kv-bench-" + name + "-XXXXXX")).string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "etc");
  for (const char* program : {"systemctl", "firewall-cmd"}) {
    std::ofstream(dir / "bin" / program) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(dir / "bin" / program, std::filesystem::perms::owner_all);
  }
  return dir;
}

// The real `korvendal --daemon` (this build's, or `program`) in private namespaces, its /etc,
// /var/cache and /run below `dir` (tests/daemon/ns-daemon.sh says what more `dir` may hold),
// listening on `socket`; its pid, or -1.
inline pid_t spawn_service(const std::filesystem::path& dir, const std::string& socket,
                           std::string program = std::string(KV_BINARY_DIR) +
                                                 "/src/app/korvendal") {
  return spawn({std::string(KV_SOURCE_DIR) + "/tests/daemon/ns-daemon.sh", std::move(program),
                dir.string(), "--daemon"},
               {"KORVENDAL_SOCKET=" + socket, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
}

}  // namespace korvendal::bench
