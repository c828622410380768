#include "util/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvendal::util {
namespace {

TEST(FormUrlencode, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"+", "%2B"},  // a literal plus must not read back as a space
      {"%", "%25"},
      {"a&b=c", "a%26b%3Dc"},
      {"/~?#", "%2F%7E%3F%23"},
      {"é", "%C3%A9"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      {"tok/en+1 2", "tok%2Fen%2B1+2"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvendal::util
