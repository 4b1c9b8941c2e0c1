// While the capture delivers nothing, a timer on the sink's queue writes blocks of zeros so that
// the reader keeps receiving data, and as many of them as keep the stream in step with the
// clock: the samples written stay at rate per second of the time since the sink was made, less
// the audio the capture lost.
//
// The sink owns the filler and tells it of every write of its own, in samples. Audio makes its
// own count; the filler writes only once silenceAfter has passed since the sink's last write,
// and then whole blocks up to the clock's count, never beyond it. A sound that ends a silence
// the ticks have begun to fill gets the zeros still owed written just before it, so that it
// starts at its place in time; a gap in sound shorter than silenceAfter gets none (a late
// delivery is not silence), and what it leaves owing is paid at the next silence, as is what the
// stream ran ahead, by fewer zeros.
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

// How often the timer looks, and how long after the start it looks first: 50 ms, whatever the
// rate.
inline constexpr std::chrono::milliseconds silenceTickInterval{50};

// The most the stream may fall behind the clock and still catch up, at the next silence, with
// zeros: what a reader may be away for in silence without the stream losing time, as the
// capture's ring lets it be away in sound. Beyond it, as beyond the ring, the time is not made
// up, so that a process stopped for an hour does not write an hour of zeros at once.
inline constexpr std::chrono::seconds longestSilenceCatchUp{2};

// How many zeros the filler keeps for its blocks: a whole block, but never more than standard
// output's buffer holds, so that no rate can make it allocate without bound; a larger block
// goes out in pieces of this size. None for a block that is empty or negative.
std::size_t silenceBlockStorage(std::int64_t silenceChunk);

// The samples that elapsed take at rate, rounded down; exact for any rate below 9e9 Hz.
std::int64_t samplesIn(DispatchClock::duration elapsed, std::int64_t rate);

class SilenceFiller {
 public:
  // Everything but the constructor, the destructor and start runs on queue. The clock's count
  // starts here: stream time 0 is the moment the sink was made. The timer is made here, not when
  // it starts, so that writes may defer it from the first one on. beforeSilence, when given,
  // runs on queue before a tick writes zeros, so that what the sink still holds of the audio
  // before the silence goes out ahead of them (and is counted by noteHeldAudio).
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

  // The sink is about to write samples of audio. Where they end a silence, the zeros still owed
  // go first, so that the audio's first sample lands where the clock puts it.
  void beforeAudio(std::int64_t samples);
  // The sink has just written samples of audio: counted, and no silence is due for silenceAfter.
  void noteWrite(std::int64_t samples);
  // The sink has just written samples of audio that arrived earlier and was held back: counted,
  // but, being no new arrival, it does not hold the silence off.
  void noteHeldAudio(std::int64_t samples);
  // The capture lost frames (at the stream's rate) here: zeros mark the place, one block of them
  // at most, or the lost frames' worth when fewer were lost, and the rest of the time they stood
  // for is not made up. Like audio, the mark holds the silence off.
  void markLoss(std::int64_t frames);

 private:
  // The samples the stream lacks to be in step with the clock at now; negative when it is
  // ahead.
  std::int64_t owedAt(DispatchClock::time_point now) const;
  bool silenceDueAt(DispatchClock::time_point now) const;
  bool firstTickLateAt(DispatchClock::time_point now) const;
  // Writes samples zeros, in pieces of the storage kept for a block, and counts them.
  void writeZeros(std::int64_t samples);
  void skipTicksThatCannotBeDue(DispatchClock::time_point now);

  SerialQueue& queue_;
  const Settings& settings_;
  const Clock clock_;
  const std::function<void()> beforeSilence_;
  // The clock's count runs from here.
  const DispatchClock::time_point origin_;
  // longestSilenceCatchUp in samples.
  const std::int64_t mostBehind_;
  // The most zeros that go before audio: the silence a first tick writes, and a block.
  const std::int64_t mostBeforeAudio_;
  // When the sink last wrote, or was created; the filler's own blocks leave it. Touched, like
  // the counts below, only on queue.
  DispatchClock::time_point lastWrite_;
  // Every sample the sink has written: audio, marks and zeros.
  std::int64_t written_ = 0;
  // The part of the clock's count the stream is excused from: positive for time it does not
  // make up (lost audio, a catch-up beyond the bound), negative for samples it ran ahead that
  // are not taken back.
  std::int64_t forgiven_ = 0;
  // Whether the silence since the last write has had its first block, and whether its first
  // due tick came late and let what waited behind it go first.
  bool silenceBegun_ = false;
  bool firstTickYielded_ = false;
  const std::vector<float> silence_;
  // Declared last: it stops before what its handler uses goes.
  std::unique_ptr<TimerSource> timer_;
};

}  // namespace sysaudio
