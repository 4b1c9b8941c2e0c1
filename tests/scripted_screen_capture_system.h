// The macOS capture system, following a script instead of capturing: its content, its errors and
// the moments its completions arrive are the test's to set, and it records every call it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/screencapturekit/screen_capture_system.h"

namespace sysaudio::screencapturekit {

// A sample buffer made of whatever buffers a test lists, valid or not, with the stream
// description a test gives it (none unless given), or an error in place of its list.
class ScriptedSampleBuffer final : public SampleBuffer {
 public:
  // A buffer over the samples' bytes in this machine's byte order; its byte size is theirs unless
  // given.
  ScriptedSampleBuffer& add(const std::vector<float>& samples, std::uint32_t channels,
                            std::optional<std::uint32_t> byteSize = std::nullopt);
  ScriptedSampleBuffer& addInt16(const std::vector<std::int16_t>& samples, std::uint32_t channels);
  // A buffer over these bytes, from offset on: an offset of 1 puts them where no float may lie.
  ScriptedSampleBuffer& addBytes(std::vector<std::byte> bytes, std::uint32_t channels,
                                 std::size_t offset = 0);

  bool isValid() const override { return valid; }
  std::optional<StreamDescription> streamDescription() const override { return description; }
  std::optional<CaptureError> withAudioBufferList(
      const std::function<void(DeliveredBufferList)>& body) const override;

  bool valid = true;
  std::optional<StreamDescription> description;
  std::optional<CaptureError> listError;

 private:
  // The bytes' storage stays where it is when the outer vector grows.
  std::vector<std::vector<std::byte>> storage_;
  std::vector<DeliveredBuffer> buffers_;
};

struct RegistrationScript {
  bool refuses = false;
  std::optional<CaptureError> error;
};

struct CaptureScript {
  std::vector<Display> displays{{1, "first display"}};
  std::vector<RunningApplication> applications;
  bool contentAbsent = false;
  std::optional<CaptureError> contentError;
  RegistrationScript audioRegistration;
  RegistrationScript screenRegistration;
  std::optional<CaptureError> startError;
  // Completions arrive on a thread of the service's own, after these have run there.
  std::function<void()> beforeContentCompletes;
  std::function<void()> beforeStartCompletes;
  // A stop the stream reports to its delegate on the same thread: before the start completes,
  // or once the start's completion has returned.
  std::optional<CaptureError> stopBeforeStartCompletes;
  std::optional<CaptureError> stopAfterStartCompletes;
};

class ScriptedScreenCaptureSystem;

class ScriptedStream final : public Stream {
 public:
  ScriptedStream(ScriptedScreenCaptureSystem& service, StreamDelegate& delegate);
  ~ScriptedStream() override;

  bool addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                       std::optional<CaptureError>& error) override;
  void startCapture(StartCompletion completion) override;

  // Hands the buffer to the output registered for type, on its queue, as the service would.
  void deliver(std::shared_ptr<const SampleBuffer> buffer, StreamOutputType type);
  // Reports a stop to the delegate from a thread of the service's own.
  void reportStop(const CaptureError& error);

 private:
  struct Registration {
    StreamOutput* output;
    StreamOutputType type;
    SerialQueue* queue;
  };

  ScriptedScreenCaptureSystem& service_;
  StreamDelegate& delegate_;
  std::vector<Registration> registrations_;
  std::vector<std::thread> threads_;
};

class ScriptedScreenCaptureSystem final : public ScreenCaptureSystem {
 public:
  // When logFd is given, every record also goes there at once, so that a test sees the calls
  // of a child process that ended through an error.
  explicit ScriptedScreenCaptureSystem(CaptureScript script, int logFd = -1);
  ~ScriptedScreenCaptureSystem() override;

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentCompletion completion) override;
  std::unique_ptr<StreamConfiguration> makeStreamConfiguration() override;
  std::unique_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;

  std::vector<std::string> calls() const;
  void record(std::string call);
  const CaptureScript& script() const { return script_; }
  ScriptedStream* lastStream() const { return lastStream_; }

 private:
  CaptureScript script_;
  int logFd_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread> threads_;
  ScriptedStream* lastStream_ = nullptr;
};

std::string describe(const CaptureError& error);
std::string describe(StreamOutputType type);

}  // namespace sysaudio::screencapturekit
