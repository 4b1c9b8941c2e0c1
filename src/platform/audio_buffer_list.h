// Captured audio as the capture service hands it over: a list of buffers, lent for the length of
// one call.
#pragma once

#include <cstdint>
#include <span>

namespace sysaudio {

// One buffer of a list: 32-bit floats in native byte order, interleaved when it holds more than
// one channel. data may be null.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  const float* data = nullptr;
};

using AudioBufferList = std::span<const AudioBuffer>;

}  // namespace sysaudio
