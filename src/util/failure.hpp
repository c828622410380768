#pragma once
// The German words a person reads for an error of the operating system. Every text that reaches
// a user (socket replies, the status, the site, the window, the command line) takes its words
// from here; texts built here never carry the system's error number or its English. A failed
// network request has its words in the HTTP road's table (http/failure.hpp).
// The English of the C library is for log lines only (os_error_log_text in util/process.hpp).
#include <string>
#include <system_error>

namespace korvendal::util {

// The error of the system call that just failed (errno).
std::error_code last_error();
std::error_code error_of(int err);

// Something other than a regular file (a FIFO, a device, a socket) where a file was to be
// read or written.
std::error_code not_regular_error();

enum class Failure {
  Other,
  NoSpace,       // the file system is full
  NameRefused,   // the file system does not take the name (FAT: : ? " * < > | \)
  NameTooLong,   // longer than the file system holds
  FileTooLarge,  // larger than the file system holds (FAT: 4 GiB less one byte)
  DeviceGone,    // an input/output error or the device went away
  ReadOnly,      // mounted or made read-only
  NotRegular,    // not a regular file
};
Failure classify(const std::error_code& ec);

// The German words for `ec` (no number): "kein Platz mehr", "Zugriff verweigert", …; the
// program's own error categories give their own text.
std::string failure_text(const std::error_code& ec);
// The same for an errno value.
std::string os_failure_text(int errno_value);

}  // namespace korvendal::util
