#pragma once
// How the tests wait: for a state, never for a time. A condition is polled until it holds, within
// a budget far above what a machine four times slower and fully loaded needs; a test that passes
// never waits it out, so the budget costs nothing and only bounds a test that fails.
#include <chrono>
#include <thread>
#include <utility>

namespace korvendal::testing {

// The budget of a wait for something that follows at once on an idle machine.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);
// How often a condition is looked at.
inline constexpr std::chrono::milliseconds kPollEvery{5};

// Polls `holds()` until it is true or `budget` has passed; whether it held (it is looked at once
// more when the budget ends). A condition that is costly to look at (a screenshot, a program
// run) is looked at less often: `every`.
template <typename Pred>
bool eventually(Pred&& holds, std::chrono::milliseconds budget = kPatience,
                std::chrono::milliseconds every = kPollEvery) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(holds());
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace korvendal::testing

// Waits for `cond` and ends the test with a failure when it never held.
#define KV_EVENTUALLY(cond)                                                              \
  ASSERT_TRUE(::korvendal::testing::eventually([&] { return static_cast<bool>(cond); })) \
      << "waited " << ::korvendal::testing::kPatience.count() << " ms for " #cond
