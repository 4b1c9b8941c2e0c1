// Passes what the capture delivers on to the sink, counting lists and frames, for tests that
// drive the hand-over and the sink together as the capture would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio_sink.h"
#include "platform/capture_service.h"

namespace sysaudio::test {

class CountingOutput final : public CaptureOutput {
 public:
  // tickAfterEach: a silence tick runs after every list, as the timer might.
  explicit CountingOutput(AudioSink& sink, bool tickAfterEach = false)
      : sink_(sink), tickAfterEach_(tickAfterEach) {}

  void captureDidOutputAudio(AudioBufferList list, std::int64_t frameRate) override {
    ++lists;
    if (!list.empty() && list[0].numberChannels > 0) {
      frames += list[0].dataByteSize / sizeof(float) / list[0].numberChannels;
    }
    sink_.captureDidOutputAudio(list, frameRate);
    if (tickAfterEach_) {
      sink_.silenceFiller.fillSilence();
    }
  }
  void captureDidLoseAudio(std::size_t lost, std::int64_t frameRate) override {
    sink_.captureDidLoseAudio(lost, frameRate);
  }

  std::atomic<int> lists{0};
  std::atomic<std::size_t> frames{0};

 private:
  AudioSink& sink_;
  const bool tickAfterEach_;
};

}  // namespace sysaudio::test
