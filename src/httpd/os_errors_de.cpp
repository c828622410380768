/*
 * Builds the German error text from a phrase and the error number. A code without a phrase in the
 * switch falls back to its category's own message, so a number is shown in both cases.
 */
#include "httpd/os_errors_de.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace korvendal::httpd {

namespace {

const char* german_text(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "nicht vorhanden";
    case ENOTDIR:
      return "kein Ordner";
    case EACCES:
    case EPERM:
      return "keine Berechtigung";
    case ELOOP:
      return "symbolischer Link (wird nicht verfolgt)";
    case EIO:
      return "Ein-/Ausgabefehler";
    case ENAMETOOLONG:
      return "Name zu lang";
    case EMFILE:
    case ENFILE:
      return "zu viele offene Dateien";
    case ENOMEM:
      return "nicht genügend Speicher";
    case EADDRINUSE:
      return "der Port wird bereits von einem anderen Programm verwendet";
    case EADDRNOTAVAIL:
      return "die Adresse gibt es auf diesem Rechner nicht";
    default:
      return nullptr;
  }
}

}  // namespace

std::string german_error_text(const std::error_code& ec) {
  // The switch compares errno values, so it is asked only for categories that use them. ENOENT
  // becomes "nicht vorhanden (Fehler 2)", while the same number in a library's own category can
  // mean something else.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    if (const char* text = german_text(ec.value())) {
      return fmt::format("{} (Fehler {})", text, ec.value());
    }
  }
  return fmt::format("{} (Fehler {})", ec.message(), ec.value());
}

}  // namespace korvendal::httpd
