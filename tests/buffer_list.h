// The buffers of one list of captured audio, made from whatever samples a test names and held
// for as long as the test needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/audio_buffer_list.h"

namespace sysaudio::test {

class BufferList {
 public:
  BufferList() = default;
  // A copy would point into the original's samples.
  BufferList(const BufferList&) = delete;
  BufferList& operator=(const BufferList&) = delete;
  BufferList(BufferList&&) = default;
  BufferList& operator=(BufferList&&) = default;

  // A buffer over the samples; its byte size is theirs unless given.
  BufferList& add(std::vector<float> samples, std::uint32_t channels,
                  std::optional<std::uint32_t> byteSize = std::nullopt) {
    const auto size = byteSize.value_or(static_cast<std::uint32_t>(samples.size() * sizeof(float)));
    // The samples' storage stays where it is when the outer vector grows.
    storage_.push_back(std::move(samples));
    buffers_.push_back({channels, size, storage_.back().data()});
    return *this;
  }

  BufferList& addWithoutData(std::uint32_t channels, std::uint32_t byteSize) {
    buffers_.push_back({channels, byteSize, nullptr});
    return *this;
  }

  AudioBufferList list() const { return buffers_; }

 private:
  std::vector<std::vector<float>> storage_;
  std::vector<AudioBuffer> buffers_;
};

}  // namespace sysaudio::test
