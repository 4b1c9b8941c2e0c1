/*
 * Implements the scripted screen capture system the flow runs against, recording every call it
 * receives in one transcript under a mutex. Content requests and stream starts complete on threads
 * that the system and stream keep and join in their destructors. Script hooks run on those threads
 * before the completion, and scripted stops come before or after it. Configurations record each
 * setter's value, makeStream records the display and excluded applications, and the last stream
 * made stays reachable for tests. Sample buffers own the bytes their buffers point at. A stream
 * hands each delivery to the queue of the first output registered for that type.
 */
#include "scripted_screen_capture_system.h"

#include <unistd.h>

#include <span>
#include <sstream>

namespace sysaudio::screencapturekit {

namespace {

// Records the configuration's values in the order the session sets them.
class RecordingConfiguration final : public StreamConfiguration {
 public:
  // Holds the system by reference, so the configuration must not outlive it.
  explicit RecordingConfiguration(ScriptedScreenCaptureSystem& service) : service_(service) {}

  void setCapturesAudio(bool value) override {
    service_.record("setCapturesAudio(" + std::string(value ? "true" : "false") + ")");
  }
  void setExcludesCurrentProcessAudio(bool value) override {
    service_.record("setExcludesCurrentProcessAudio(" + std::string(value ? "true" : "false") +
                    ")");
  }
  void setSampleRate(std::int64_t value) override {
    service_.record("setSampleRate(" + std::to_string(value) + ")");
  }
  void setChannelCount(std::int64_t value) override {
    service_.record("setChannelCount(" + std::to_string(value) + ")");
  }
  void setWidth(std::int64_t value) override {
    service_.record("setWidth(" + std::to_string(value) + ")");
  }
  void setHeight(std::int64_t value) override {
    service_.record("setHeight(" + std::to_string(value) + ")");
  }
  void setMinimumFrameInterval(MediaTime value) override {
    service_.record("setMinimumFrameInterval(" + std::to_string(value.value) + "/" +
                    std::to_string(value.timescale) + ")");
  }

 private:
  ScriptedScreenCaptureSystem& service_;
};

}  // namespace

// Domain, code and description separated by spaces.
std::string describe(const CaptureError& error) {
  return error.domain + " " + std::to_string(error.code) + " " + error.localizedDescription;
}

// A value outside the enumerators falls through the switch, so type 7 reads as "type 7".
std::string describe(StreamOutputType type) {
  switch (type) {
    case StreamOutputType::audio:
      return "audio";
    case StreamOutputType::screen:
      return "screen";
  }
  return "type " + std::to_string(static_cast<std::int64_t>(type));
}

// A byteSize overrides the size the last buffer declares, independent of the bytes actually
// stored.
ScriptedSampleBuffer& ScriptedSampleBuffer::add(const std::vector<float>& samples,
                                                std::uint32_t channels,
                                                std::optional<std::uint32_t> byteSize) {
  const std::span<const std::byte> bytes = std::as_bytes(std::span(samples));
  addBytes({bytes.begin(), bytes.end()}, channels);
  if (byteSize) {
    buffers_.back().dataByteSize = *byteSize;
  }
  return *this;
}

ScriptedSampleBuffer& ScriptedSampleBuffer::addInt16(const std::vector<std::int16_t>& samples,
                                                     std::uint32_t channels) {
  const std::span<const std::byte> bytes = std::as_bytes(std::span(samples));
  return addBytes({bytes.begin(), bytes.end()}, channels);
}

// offset zero bytes are put in front and the buffer points past them, declaring only the bytes
// after them. The bytes are kept in storage_ for the buffer to point into.
ScriptedSampleBuffer& ScriptedSampleBuffer::addBytes(std::vector<std::byte> bytes,
                                                     std::uint32_t channels, std::size_t offset) {
  // Room in front for the offset; a vector's own storage is aligned for any sample.
  bytes.insert(bytes.begin(), offset, std::byte{0});
  storage_.push_back(std::move(bytes));
  const std::vector<std::byte>& stored = storage_.back();
  buffers_.push_back(
      {channels, static_cast<std::uint32_t>(stored.size() - offset), stored.data() + offset});
  return *this;
}

// With listError set, body never runs and the error is returned.
std::optional<CaptureError> ScriptedSampleBuffer::withAudioBufferList(
    const std::function<void(DeliveredBufferList)>& body) const {
  if (listError) {
    return listError;
  }
  body(buffers_);
  return std::nullopt;
}

ScriptedStream::ScriptedStream(ScriptedScreenCaptureSystem& service, StreamDelegate& delegate)
    : service_(service), delegate_(delegate) {}

ScriptedStream::~ScriptedStream() {
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

// The transcript records whether the error slot arrived already set. A refusal writes the script's
// error into the slot, which may be empty, and returns false without registering.
bool ScriptedStream::addStreamOutput(StreamOutput& output, StreamOutputType type,
                                     SerialQueue& queue, std::optional<CaptureError>& error) {
  service_.record("addStreamOutput(" + describe(type) + ", " + queue.label() + ", slot " +
                  (error ? "set" : "absent") + ")");
  const RegistrationScript& script = type == StreamOutputType::audio
                                         ? service_.script().audioRegistration
                                         : service_.script().screenRegistration;
  if (script.refuses) {
    error = script.error;
    return false;
  }
  registrations_.push_back({&output, type, &queue});
  return true;
}

// The completion runs on a stream thread: hook first, then any stop before completion, the record,
// the completion with the script's start error, and any stop after it.
void ScriptedStream::startCapture(StartCompletion completion) {
  service_.record("startCapture");
  threads_.emplace_back([this, completion = std::move(completion)] {
    const CaptureScript& script = service_.script();
    if (script.beforeStartCompletes) {
      script.beforeStartCompletes();
    }
    if (script.stopBeforeStartCompletes) {
      delegate_.streamDidStopWithError(*this, *script.stopBeforeStartCompletes);
    }
    service_.record("start completes");
    completion(script.startError);
    if (script.stopAfterStartCompletes) {
      delegate_.streamDidStopWithError(*this, *script.stopAfterStartCompletes);
    }
  });
}

// Only the first registration of the type receives the buffer; a type with none, such as 7, is
// dropped. The shared_ptr is captured so the buffer lives until the queued call runs.
void ScriptedStream::deliver(std::shared_ptr<const SampleBuffer> buffer, StreamOutputType type) {
  for (const Registration& registration : registrations_) {
    if (registration.type != type) {
      continue;
    }
    registration.queue->async([this, buffer, registration, type] {
      registration.output->streamDidOutputSampleBuffer(*this, *buffer, type);
    });
    return;
  }
}

// Reported on a stream thread, joined when the stream is destroyed.
void ScriptedStream::reportStop(const CaptureError& error) {
  threads_.emplace_back([this, error] { delegate_.streamDidStopWithError(*this, error); });
}

ScriptedScreenCaptureSystem::ScriptedScreenCaptureSystem(CaptureScript script, int logFd)
    : script_(std::move(script)), logFd_(logFd) {}

// Joins the content threads before the script and transcript they use are destroyed.
ScriptedScreenCaptureSystem::~ScriptedScreenCaptureSystem() {
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

// The completion gets content unless contentAbsent is set, and the script's error alongside it
// even when content is present.
void ScriptedScreenCaptureSystem::getShareableContent(bool excludingDesktopWindows,
                                                      bool onScreenWindowsOnly,
                                                      ContentCompletion completion) {
  record(std::string("getShareableContent(") + (excludingDesktopWindows ? "true" : "false") + ", " +
         (onScreenWindowsOnly ? "true" : "false") + ")");
  threads_.emplace_back([this, completion = std::move(completion)] {
    if (script_.beforeContentCompletes) {
      script_.beforeContentCompletes();
    }
    record("content completes");
    std::optional<ShareableContent> content;
    if (!script_.contentAbsent) {
      content = ShareableContent{script_.displays, script_.applications};
    }
    completion(std::move(content), script_.contentError);
  });
}

std::unique_ptr<StreamConfiguration> ScriptedScreenCaptureSystem::makeStreamConfiguration() {
  record("makeStreamConfiguration");
  return std::make_unique<RecordingConfiguration>(*this);
}

// Records the display ID and each excluded application as name:process in the filter's order. The
// caller owns the stream; lastStream_ only points at it.
std::unique_ptr<Stream> ScriptedScreenCaptureSystem::makeStream(const ContentFilter& filter,
                                                                const StreamConfiguration&,
                                                                StreamDelegate& delegate) {
  std::ostringstream call;
  call << "makeStream(display " << filter.display.displayID << ", excluding [";
  for (std::size_t i = 0; i < filter.excludedApplications.size(); ++i) {
    const RunningApplication& application = filter.excludedApplications[i];
    call << (i ? ", " : "") << application.applicationName << ":" << application.processID;
  }
  call << "])";
  record(call.str());
  auto stream = std::make_unique<ScriptedStream>(*this, delegate);
  lastStream_ = stream.get();
  return stream;
}

std::vector<std::string> ScriptedScreenCaptureSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Called from the test thread and the completion threads, so appending and writing share the lock.
void ScriptedScreenCaptureSystem::record(std::string call) {
  std::lock_guard lock(mutex_);
  if (logFd_ >= 0) {
    const std::string line = call + "\n";
    (void)!write(logFd_, line.data(), line.size());
  }
  calls_.push_back(std::move(call));
}

}  // namespace sysaudio::screencapturekit
