// What the macOS capture flow asks of the system's screen-and-audio capture service, as plain
// C++: the shareable content with its displays and applications, a content filter, a stream
// configuration, a stream with its outputs and delegate, and the service's errors. The .mm files
// implement it with the system's own classes; the tests script it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screencapturekit/audio_format.h"

namespace sysaudio {
class SerialQueue;
}

namespace sysaudio::screencapturekit {

// An error as the service reports it: a domain, a code within that domain, and a description a
// person can read.
struct CaptureError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

// The domain of the service's own stream errors, and its code for a user who declined capture.
inline constexpr std::string_view streamErrorDomain = "SCStreamErrorDomain";
inline constexpr std::int64_t streamErrorUserDeclined = -3801;

struct Display {
  std::uint32_t displayID = 0;
  std::string name;
};

struct RunningApplication {
  std::int32_t processID = 0;
  std::string applicationName;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<RunningApplication> applications;
};

// What a stream captures: the display's audio without that of the excluded applications.
struct ContentFilter {
  Display display;
  std::vector<RunningApplication> excludedApplications;
};

// A rational time, value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

// Settings for a new stream. The service creates it with its own defaults; the flow only sets
// values and never reads them back.
class StreamConfiguration {
 public:
  virtual ~StreamConfiguration() = default;
  virtual void setCapturesAudio(bool capturesAudio) = 0;
  virtual void setExcludesCurrentProcessAudio(bool excludes) = 0;
  virtual void setSampleRate(std::int64_t sampleRate) = 0;
  virtual void setChannelCount(std::int64_t channelCount) = 0;
  virtual void setWidth(std::int64_t width) = 0;
  virtual void setHeight(std::int64_t height) = 0;
  virtual void setMinimumFrameInterval(MediaTime interval) = 0;
};

// Raw values as the service reports them; a value outside the enumerators may arrive.
enum class StreamOutputType : std::int64_t { screen = 0, audio = 1 };

// One buffer of a sample buffer's list as the service lays it out: bytes that only the sample
// buffer's stream description says how to read. data may be null.
struct DeliveredBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  const std::byte* data = nullptr;
};

using DeliveredBufferList = std::span<const DeliveredBuffer>;

// A sample buffer as the service delivers it: whether it is valid, the stream description of its
// audio, and its list of audio buffers, lent for the duration of one call.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;

  virtual bool isValid() const = 0;

  // None when the buffer carries no audio format description.
  virtual std::optional<StreamDescription> streamDescription() const = 0;

  // Runs body once with the buffer list, whose buffers and data stay valid until body returns;
  // or, when no list can be had, runs nothing and returns the error.
  virtual std::optional<CaptureError> withAudioBufferList(
      const std::function<void(DeliveredBufferList)>& body) const = 0;
};

class Stream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Called on the queue given at registration.
  virtual void streamDidOutputSampleBuffer(Stream& stream, const SampleBuffer& sampleBuffer,
                                           StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // Called once, on a thread of the service's choosing, when the stream has stopped.
  virtual void streamDidStopWithError(Stream& stream, const CaptureError& error) = 0;
};

class Stream {
 public:
  using StartCompletion = std::function<void(std::optional<CaptureError> error)>;

  virtual ~Stream() = default;

  // Registers output for samples of type on queue. On failure returns false and, usually, puts
  // the reason into error.
  virtual bool addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                               std::optional<CaptureError>& error) = 0;

  // Calls completion exactly once, on any thread; no error means the capture runs.
  virtual void startCapture(StartCompletion completion) = 0;
};

class ScreenCaptureSystem {
 public:
  using ContentCompletion = std::function<void(std::optional<ShareableContent> content,
                                               std::optional<CaptureError> error)>;

  virtual ~ScreenCaptureSystem() = default;

  // Calls completion exactly once, on any thread, with content, an error, or both.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ContentCompletion completion) = 0;

  virtual std::unique_ptr<StreamConfiguration> makeStreamConfiguration() = 0;

  // The delegate must outlive the stream.
  virtual std::unique_ptr<Stream> makeStream(const ContentFilter& filter,
                                             const StreamConfiguration& configuration,
                                             StreamDelegate& delegate) = 0;
};

}  // namespace sysaudio::screencapturekit
