// Write errors read by their kind, and their words.
#include "fsops/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "fsops/fsops.hpp"
#include "fsops/names.hpp"

using namespace korvendal::fsops;

namespace {

TEST(Failures, EachErrorIsReadByItsKind) {
  // Different errno values fold into one kind: both a full disk and a used-up quota mean no space.
  // An error without a kind of its own, such as ENOENT, falls to Other and must still get a text.
  const std::pair<IoError, Failure> cases[] = {
      {error_of(ENOSPC), Failure::NoSpace},
      {error_of(EDQUOT), Failure::NoSpace},
      {error_of(EINVAL), Failure::NameRefused},
      {error_of(EILSEQ), Failure::NameRefused},
      {error_of(ENAMETOOLONG), Failure::NameTooLong},
      {error_of(EFBIG), Failure::FileTooLarge},
      {error_of(EIO), Failure::DeviceGone},
      {error_of(ENODEV), Failure::DeviceGone},
      {error_of(ENOMEDIUM), Failure::DeviceGone},
      {error_of(EROFS), Failure::ReadOnly},
      {error_of(ENXIO), Failure::NotRegular},
      {not_regular_error(), Failure::NotRegular},
      {error_of(ENOENT), Failure::Other},
      {too_deep_error(), Failure::Other},
  };
  for (const auto& [ec, kind] : cases) {
    EXPECT_EQ(classify(ec), kind) << ec.message();
    const std::string text = failure_text(ec);
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
    // Errors of other categories are exempt from this check, since the ban is on the system's
    // wording alone.
    if (ec.category() == std::system_category()) {
      EXPECT_EQ(text.find(ec.message()), std::string::npos) << "the system's English: " << text;
    }
  }
}

TEST(Failures, ANameFatRefusesNamesTheCharactersItHolds) {
  const std::pair<std::string_view, std::string_view> chars[] = {
      {"plain name.mp3", ""},
      {"Predigt: Teil 1?.mp3", ": ?"},
      {"a|b\\c*d\"e<f>g.mp3", "\" * < > | \\"},
      {"::??", ": ?"},
  };
  for (const auto& [name, expected] : chars) EXPECT_EQ(fat_refused_chars(name), expected) << name;
  // The same EINVAL gives two texts: one listing the characters when the name holds some, a
  // general one when it holds none. With ENOSPC the result is empty even for a name with a colon.
  EXPECT_EQ(name_failure("Predigt: Teil 1?.mp3", error_of(EINVAL)),
            "„Predigt: Teil 1?.mp3“ enthält Zeichen, die ein FAT-Stick nicht erlaubt (: ?) – "
            "nicht kopiert. „Für Autoradio optimieren“ ersetzt sie.");
  EXPECT_EQ(name_failure("Predigt.mp3", error_of(EINVAL)),
            "„Predigt.mp3“: Name vom Dateisystem des USB-Sticks nicht angenommen – nicht kopiert.");
  EXPECT_EQ(name_failure("a:b.mp3", error_of(ENOSPC)), "") << "not a name's fault";
}

}  // namespace
