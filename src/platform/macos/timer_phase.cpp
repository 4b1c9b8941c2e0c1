/*
 * Moves a repeating schedule to its first tick at or after a given moment, so a skip ahead keeps
 * the schedule's phase.
 */
#include "platform/macos/timer_phase.h"

namespace sysaudio::macos {

DispatchClock::time_point firstTickAtOrAfter(DispatchClock::time_point origin,
                                             DispatchClock::duration interval,
                                             DispatchClock::time_point earliest) {
  if (earliest <= origin) {
    return origin;
  }
  // Without an interval every moment is a tick.
  if (interval <= DispatchClock::duration::zero()) {
    return earliest;
  }
  const DispatchClock::duration behind = earliest - origin;
  // Ceiling division: with origin 0, interval 10 and earliest 25, (25+9)/10 = 3 intervals gives
  // tick 30; earliest 30 also gives 3.
  const auto intervals = (behind + interval - DispatchClock::duration(1)) / interval;
  return origin + intervals * interval;
}

}  // namespace sysaudio::macos
