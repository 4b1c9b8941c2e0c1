#include "audio_sink.h"

#include <cmath>

#include "downmix.h"
#include "process_outcome.h"
#include "sample_output.h"

namespace sysaudio {

AudioSink::AudioSink(const Settings& settings, Clock clock)
    : queue("murvane.sysaudio"),
      settings(settings),
      conversion(settings.sampleRate),
      silenceFiller(queue, this->settings, std::move(clock), [this] { flushHeldAudio(); }) {}

void AudioSink::captureDidOutputAudio(AudioBufferList list, std::int64_t frameRate) {
  const std::optional<std::span<const float>> frames = monoOf(list);
  if (!frames) {
    return;
  }
  conversion.feed(*frames, frameRate);
  if (const std::optional<std::string>& failure = conversion.failure()) {
    reportStop(*failure);
    return;
  }
  // What comes out now may be a little less, the resampler holding some back: the count of the
  // frames fed is what places them in time.
  silenceFiller.beforeAudio(atRequestedRate(frames->size(), frameRate));
  silenceFiller.noteWrite(writeConverted());
}

void AudioSink::captureDidLoseAudio(std::size_t frames, std::int64_t frameRate) {
  flushHeldAudio();
  silenceFiller.markLoss(atRequestedRate(frames, frameRate));
}

// The resampler holds back the last frames of what it was given (a few milliseconds at the
// usual rates, a number of output frames whatever the rate) until more come. Where the audio
// stops, or breaks, they come out now, as if silence followed.
void AudioSink::flushHeldAudio() {
  conversion.finish();
  silenceFiller.noteHeldAudio(writeConverted());
}

void AudioSink::startSilenceFiller() {
  silenceFiller.start();
}

// A single one-channel buffer is the mono already; anything else is mixed into the scratch.
std::optional<std::span<const float>> AudioSink::monoOf(AudioBufferList list) {
  if (list.size() == 1 && list.front().numberChannels <= 1 && list.front().data != nullptr) {
    return std::span<const float>(list.front().data, list.front().dataByteSize / sizeof(float));
  }
  const std::optional<std::size_t> frames = downmixToMono(list, mono);
  if (!frames) {
    return std::nullopt;
  }
  return std::span<const float>(mono.data(), *frames);
}

std::int64_t AudioSink::writeConverted() {
  std::int64_t written = 0;
  for (std::span<const float> piece = conversion.next(); !piece.empty();
       piece = conversion.next()) {
    writeSamples(piece);
    written += static_cast<std::int64_t>(piece.size());
  }
  return written;
}

std::int64_t AudioSink::atRequestedRate(std::size_t frames, std::int64_t frameRate) const {
  if (frameRate == settings.sampleRate) {
    return static_cast<std::int64_t>(frames);
  }
  if (frameRate <= 0) {
    return 0;
  }
  return std::llround(static_cast<double>(frames) * static_cast<double>(settings.sampleRate) /
                      static_cast<double>(frameRate));
}

}  // namespace sysaudio
