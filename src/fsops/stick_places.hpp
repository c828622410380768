#pragma once
// The folders sticks are mounted below. Every rule that asks "is this on a stick?" starts from
// this one list; tests that mount below a fixture folder pass their own.
#include <string>
#include <vector>

namespace korvendal::fsops {

inline const std::vector<std::string>& stick_places() {
  static const std::vector<std::string> places = {"/run/media/", "/media/"};
  return places;
}

}  // namespace korvendal::fsops
