/*
 * Checks firstTickAtOrAfter against a table in which ticks fall at the origin plus whole multiples
 * of the interval. Each case expects the first tick at or after the earliest moment. An earliest
 * moment before the origin gives the origin itself, and a zero or negative interval makes the
 * earliest moment the answer.
 */
#include "platform/macos/timer_phase.h"

#include <gtest/gtest.h>

#include <vector>

namespace sysaudio::macos {
namespace {

using namespace std::chrono_literals;

TEST(TimerPhaseTest, SkipsToALaterTickOfTheSameSchedule) {
  const DispatchClock::time_point origin{10s};
  struct Case {
    const char* name;
    DispatchClock::duration interval;
    DispatchClock::duration earliest;  // after origin
    DispatchClock::duration expected;  // after origin
  };
  // Each case sits on either side of a tick by one nanosecond, so an off-by-one rounding in the
  // division would show. The far-ahead case checks that an hour of ticks still lands on the
  // schedule.
  const std::vector<Case> cases = {
      {"earliest before the origin", 50ms, -30ms, 0ms},
      {"earliest at the origin", 50ms, 0ms, 0ms},
      {"just after the origin", 50ms, 1ns, 50ms},
      {"on a tick", 50ms, 150ms, 150ms},
      {"just before a tick", 50ms, 150ms - 1ns, 150ms},
      {"just after a tick", 50ms, 150ms + 1ns, 200ms},
      {"far ahead", 50ms, 3600s + 10ms, 3600s + 50ms},
      {"no interval: every moment is a tick", 0ms, 70ms, 70ms},
      {"a negative interval is none", -50ms, 70ms, 70ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstTickAtOrAfter(origin, c.interval, origin + c.earliest), origin + c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace sysaudio::macos
