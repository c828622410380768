// The one table of the system's failure words: every entry German, none with the C library's
// English or the system's error number, and every kind of failure told apart.
#include "util/failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvendal::util {
namespace {

TEST(FailureTable, SystemErrorsInGerman) {
  struct Case {
    int err;
    Failure kind;
    const char* words;
  };
  const Case cases[] = {
      {ENOSPC, Failure::NoSpace, "kein Platz mehr"},
      {EDQUOT, Failure::NoSpace, "kein Platz mehr"},
      {EINVAL, Failure::NameRefused, "Name vom Dateisystem nicht angenommen"},
      {ENAMETOOLONG, Failure::NameTooLong, "Name zu lang für das Dateisystem"},
      {EFBIG, Failure::FileTooLarge, "Datei zu groß für das Dateisystem"},
      {EIO, Failure::DeviceGone, "Ein-/Ausgabefehler oder Datenträger entfernt"},
      {EROFS, Failure::ReadOnly, "Datenträger ist schreibgeschützt"},
      {ENXIO, Failure::NotRegular, "keine gewöhnliche Datei"},
      {ENOENT, Failure::Other, "nicht vorhanden"},
      {EACCES, Failure::Other, "Zugriff verweigert"},
      {EPERM, Failure::Other, "Zugriff verweigert"},
      {ENOTDIR, Failure::Other, "kein Ordner"},
      {EISDIR, Failure::Other, "ist ein Ordner"},
      // A link where the lock file or a cache folder should be.
      {ELOOP, Failure::Other, "ist ein Verweis"},
      {EMFILE, Failure::Other, "zu viele offene Dateien"},
      {ECONNREFUSED, Failure::Other, "Verbindung abgelehnt"},
      {ECONNRESET, Failure::Other, "Verbindung getrennt"},
      {ETIMEDOUT, Failure::Other, "Zeitüberschreitung"},
      {EADDRINUSE, Failure::Other, "der Port wird bereits von einem anderen Programm verwendet"},
      // An error the table has no words for keeps its number, never the English.
      {EDOM, Failure::Other, "Systemfehler Nr. 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    EXPECT_EQ(classify(error_of(c.err)), c.kind);
    EXPECT_EQ(failure_text(error_of(c.err)), c.words);
    EXPECT_EQ(failure_text(std::error_code(c.err, std::generic_category())), c.words);
    EXPECT_EQ(os_failure_text(c.err), c.words);
  }
  EXPECT_EQ(failure_text(not_regular_error()), "keine gewöhnliche Datei");
  EXPECT_EQ(classify(not_regular_error()), Failure::NotRegular);
  EXPECT_EQ(failure_text(std::error_code()), "kein Fehler");
}

TEST(FailureTable, NoSystemErrorSpeaksTheCLibrarysEnglish) {
  for (int err = 1; err < 134; ++err) {
    const std::string text = os_failure_text(err);
    SCOPED_TRACE(err);
    EXPECT_EQ(text.find(std::strerror(err)), std::string::npos) << text;
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvendal::util
