#include "audio_sink.h"

#include <algorithm>

#include "downmix.h"
#include "sample_output.h"

namespace sysaudio {

AudioSink::AudioSink(const Settings& settings, Clock clock)
    : queue("murvane.sysaudio"),
      settings(settings),
      silenceFiller(queue, this->settings, std::move(clock)) {}

void AudioSink::captureDidOutputAudio(AudioBufferList list) {
  mixToMono(list);
}

void AudioSink::captureDidLoseAudio(std::size_t frames) {
  const auto mark = std::min<std::int64_t>(static_cast<std::int64_t>(frames),
                                           std::max<std::int64_t>(settings.silenceChunk, 1));
  silenceFiller.writeZeros(mark);
  silenceFiller.noteWrite();
}

void AudioSink::startSilenceFiller() {
  silenceFiller.start();
}

void AudioSink::mixToMono(AudioBufferList list) {
  const std::optional<std::size_t> frames = downmixToMono(list, mono);
  if (!frames) {
    return;
  }
  writeSamples({mono.data(), *frames});
  silenceFiller.noteWrite();
}

}  // namespace sysaudio
