#include "audio_sink.h"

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
  silenceFiller.markLoss(static_cast<std::int64_t>(frames));
}

void AudioSink::startSilenceFiller() {
  silenceFiller.start();
}

void AudioSink::mixToMono(AudioBufferList list) {
  const std::optional<std::size_t> frames = downmixToMono(list, mono);
  if (!frames) {
    return;
  }
  const auto samples = static_cast<std::int64_t>(*frames);
  silenceFiller.beforeAudio(samples);
  writeSamples({mono.data(), *frames});
  silenceFiller.noteWrite(samples);
}

}  // namespace sysaudio
