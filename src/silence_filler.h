// While the capture delivers nothing, a timer on the sink's queue writes blocks of zeros so that
// the reader keeps receiving data. The sink owns the filler and tells it of every write of its
// own; the filler writes only once silenceAfter has passed since the last of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch.h"
#include "settings.h"

namespace sysaudio {

// How often the timer looks, how long after the start it looks first, and where a block
// leaves the write stamp: 50 ms each, whatever the rate.
inline constexpr std::chrono::milliseconds silenceTickInterval{50};

// How many zeros the filler keeps for its blocks: a whole block, but never more than standard
// output's buffer holds, so that no rate can make it allocate without bound; a larger block
// goes out in pieces of this size. None for a block that is empty or negative.
std::size_t silenceBlockStorage(std::int64_t silenceChunk);

class SilenceFiller {
 public:
  // Everything but the constructor and the destructor runs on queue, apart from start. The
  // timer is made here, not when it starts, so that writes may defer it from the first one on.
  // beforeSilence, when given, runs on queue before each block, so that what the sink still
  // holds of the audio before the silence goes out ahead of it.
  SilenceFiller(SerialQueue& queue, const Settings& settings, Clock clock,
                std::function<void()> beforeSilence = {});
  SilenceFiller(const SilenceFiller&) = delete;
  SilenceFiller& operator=(const SilenceFiller&) = delete;
  // Stops the timer; no tick runs once it returns.
  ~SilenceFiller();

  // Starts the timer; once, from any thread.
  void start();
  // One tick of the timer.
  void fillSilence();
  // The sink has just written: no silence is due for silenceAfter.
  void noteWrite();
  // Writes samples zeros, in pieces of the storage kept for a block.
  void writeZeros(std::int64_t samples);

 private:
  void skipTicksThatCannotBeDue(double elapsed);

  SerialQueue& queue_;
  const Settings& settings_;
  const Clock clock_;
  const std::function<void()> beforeSilence_;
  // When the sink last wrote, or was created, moved on by each block; touched only on queue.
  DispatchClock::time_point lastWrite_;
  const std::vector<float> silence_;
  // Declared last: it stops before what its handler uses goes.
  std::unique_ptr<TimerSource> timer_;
};

}  // namespace sysaudio
