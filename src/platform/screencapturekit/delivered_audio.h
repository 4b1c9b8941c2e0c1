// The audio of one sample buffer as the capture's output takes it: 32-bit floats at the rate the
// stream was configured for. The service's reference promises neither, so every sample buffer's
// stream description is decided on before any of its samples is read; samples it does not
// describe as floats at that rate are never handed on as such. What cannot be read becomes the
// one line that ends the capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_buffer_list.h"
#include "platform/screencapturekit/audio_format.h"
#include "platform/screencapturekit/screen_capture_system.h"

namespace sysaudio::screencapturekit {

class DeliveredAudioReader {
 public:
  explicit DeliveredAudioReader(std::int64_t configuredRate) : configuredRate_(configuredRate) {}

  // How the samples of a buffer with this description can be read, or the line that ends the
  // capture: no description, a format that cannot be read (audio_format.h), or another rate than
  // the configured one, which the output would count at the wrong speed.
  std::variant<ReadableFormat, std::string> decide(
      const std::optional<StreamDescription>& description) const;

  // The buffers as floats, valid until the next call, or the line that ends the capture when the
  // list does not lie as the format says (so many buffers of so many channels). Floats in this
  // machine's byte order are lent as they are; other samples are converted into storage the
  // reader keeps, which grows to the largest list and is reused, so a steady stream allocates
  // nothing.
  std::variant<AudioBufferList, std::string> read(const ReadableFormat& format,
                                                  DeliveredBufferList buffers);

 private:
  AudioBufferList lend(DeliveredBufferList buffers);
  AudioBufferList convert(const ReadableFormat& format, DeliveredBufferList buffers);

  const std::int64_t configuredRate_;
  std::vector<AudioBuffer> entries_;
  std::vector<float> converted_;
};

}  // namespace sysaudio::screencapturekit
