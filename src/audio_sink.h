// The one object that receives what the capture delivers: it mixes every audio buffer list to
// mono, converts it to the requested rate from the rate it was taken at, and writes it; it marks
// audio the capture lost, and keeps the stream flowing with silence while nothing arrives, in
// step with the clock. It tells its silence filler of each of its writes, in samples, so that the
// filler can keep the count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/capture_service.h"
#include "platform/dispatch.h"
#include "rate_conversion.h"
#include "settings.h"
#include "silence_filler.h"

namespace sysaudio {

class AudioSink final : public CaptureOutput {
 public:
  explicit AudioSink(const Settings& settings, Clock clock = DispatchClock::now);
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;

  // On queue, as the capture delivers. A list of one single-channel buffer is written as it is
  // when it comes at the requested rate.
  void captureDidOutputAudio(AudioBufferList list, std::int64_t frameRate) override;
  // Where the capture lost frames, one silence block of zeros (or fewer, if fewer were lost), so
  // that the audio before the loss and the audio after it are never joined without a mark; the
  // rest of the lost time is not made up. What the resampler held of the audio before comes out
  // first.
  void captureDidLoseAudio(std::size_t frames, std::int64_t frameRate) override;

  // Starts the timer that writes silence while no audio arrives; called once.
  void startSilenceFiller();

  // Every write of the sink and every silence tick runs here, one at a time.
  SerialQueue queue;

 private:
  std::optional<std::span<const float>> monoOf(AudioBufferList list);
  // The samples written.
  std::int64_t writeConverted();
  // The frames' worth at the requested rate, rounded to the nearest.
  std::int64_t atRequestedRate(std::size_t frames, std::int64_t frameRate) const;
  void flushHeldAudio();

  const Settings settings;
  // Scratch for the frames of one list; it grows to the largest list and never shrinks.
  std::vector<float> mono;
  RateConversion conversion;

 public:
  // After queue, so that it goes, timer and all, while the queue still runs. Open, like queue,
  // so that a test can run its ticks by hand.
  SilenceFiller silenceFiller;
};

}  // namespace sysaudio
