#include "audio_sink.h"

#include <algorithm>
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
  writeConverted();
  if (const std::optional<std::string>& failure = conversion.failure()) {
    reportStop(*failure);
    return;
  }
  silenceFiller.noteWrite();
}

void AudioSink::captureDidLoseAudio(std::size_t frames, std::int64_t frameRate) {
  flushHeldAudio();
  // The lost frames' worth at the requested rate, rounded up, but never more than a block.
  const double atRequestedRate = frameRate > 0 ? static_cast<double>(frames) *
                                                     static_cast<double>(settings.sampleRate) /
                                                     static_cast<double>(frameRate)
                                               : 0.0;
  const auto mark =
      std::min<double>(std::ceil(atRequestedRate),
                       static_cast<double>(std::max<std::int64_t>(settings.silenceChunk, 1)));
  silenceFiller.writeZeros(static_cast<std::int64_t>(mark));
  silenceFiller.noteWrite();
}

// The resampler holds back the last frames of what it was given (a few milliseconds at the
// usual rates, a number of output frames whatever the rate) until more come. Where the audio
// stops, or breaks, they come out now, as if silence followed.
void AudioSink::flushHeldAudio() {
  conversion.finish();
  writeConverted();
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

void AudioSink::writeConverted() {
  for (std::span<const float> piece = conversion.next(); !piece.empty();
       piece = conversion.next()) {
    writeSamples(piece);
  }
}

}  // namespace sysaudio
