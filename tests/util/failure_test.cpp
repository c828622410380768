// The system's failure words: every error of the operating system reads in German, without the
// C library's English or the error's number, whichever way it is handed in; and a person can tell
// the kinds of failure apart, which the callers act on.
#include "util/failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <string>

namespace korvendal::util {
namespace {

// errno values up to EHWPOISON, the last Linux has.
constexpr int kLastErrno = 133;

TEST(FailureWords, EverySystemErrorReadsInGermanWithoutTheEnglishOrItsNumber) {
  for (int err = 1; err <= kLastErrno; ++err) {
    SCOPED_TRACE(std::strerror(err));
    const std::string text = os_failure_text(err);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(std::strerror(err)), std::string::npos) << text;
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
    // An error without words of its own keeps only its number, for the administrator.
    const std::string number = "Systemfehler Nr. " + std::to_string(err);
    if (text.starts_with("Systemfehler")) {
      EXPECT_EQ(text, number);
    } else {
      EXPECT_EQ(text.find(std::to_string(err)), std::string::npos) << text;
    }
  }
  EXPECT_EQ(os_failure_text(EDOM), "Systemfehler Nr. 33");
}

TEST(FailureWords, AnErrorReadsTheSameWhicheverWayItComes) {
  for (int err = 1; err <= kLastErrno; ++err) {
    SCOPED_TRACE(std::strerror(err));
    const std::string text = os_failure_text(err);
    EXPECT_EQ(failure_text(error_of(err)), text);
    EXPECT_EQ(failure_text(std::error_code(err, std::generic_category())), text);
    EXPECT_EQ(classify(error_of(err)), classify(std::error_code(err, std::generic_category())));
    errno = err;
    EXPECT_EQ(last_error(), error_of(err));
  }
  EXPECT_EQ(failure_text(std::error_code()), "kein Fehler");
}

// What the callers decide by: a stick that went away, a full or write-protected one, a name or a
// file the file system does not take, and something that is no regular file.
TEST(FailureKinds, TheFailuresCallersActOnHaveTheirKind) {
  struct Case {
    int err;
    Failure kind;
  };
  const Case cases[] = {
      {EIO, Failure::DeviceGone},
      {ENODEV, Failure::DeviceGone},
      {ENOMEDIUM, Failure::DeviceGone},
      {ESHUTDOWN, Failure::DeviceGone},
      {ENOSPC, Failure::NoSpace},
      {EDQUOT, Failure::NoSpace},
      {EROFS, Failure::ReadOnly},
      {EFBIG, Failure::FileTooLarge},
      {ENAMETOOLONG, Failure::NameTooLong},
      {EINVAL, Failure::NameRefused},
      {EILSEQ, Failure::NameRefused},
      {ENXIO, Failure::NotRegular},
      {ENOENT, Failure::Other},
      {EACCES, Failure::Other},
      {EDOM, Failure::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    EXPECT_EQ(classify(error_of(c.err)), c.kind);
  }
  EXPECT_EQ(classify(not_regular_error()), Failure::NotRegular);
  EXPECT_EQ(failure_text(not_regular_error()), "keine gewöhnliche Datei");
  // The program's own categories keep their own words and are no failure of the system.
  const std::error_code own = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(classify(own), Failure::Other);
  EXPECT_EQ(failure_text(own), own.message());
}

// Two errors of different kinds never read alike: the words alone tell a full stick from a
// pulled one or from a name it does not take.
TEST(FailureKinds, ErrorsOfDifferentKindsNeverReadAlike) {
  for (int a = 1; a <= kLastErrno; ++a) {
    for (int b = a + 1; b <= kLastErrno; ++b) {
      if (classify(error_of(a)) == classify(error_of(b))) continue;
      EXPECT_NE(os_failure_text(a), os_failure_text(b))
          << std::strerror(a) << " / " << std::strerror(b);
    }
  }
}

}  // namespace
}  // namespace korvendal::util
