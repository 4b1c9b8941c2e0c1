#include "platform/screencapturekit/screen_capture_flow.h"

#include <atomic>
#include <future>
#include <unordered_set>
#include <utility>
#include <variant>

#include "platform/screencapturekit/delivered_audio.h"

namespace sysaudio::screencapturekit {

namespace {

// The sink in the service's stream-output role: the audio of every valid audio sample buffer goes
// on to the capture's output once its format is decided on. Screen frames, and buffers whose list
// cannot be had, are dropped without a word. Audio that cannot be read as what the output takes
// ends the capture with the reason, on the stop path the service's own errors take, and nothing
// after it is handed on. Called on the output's queue only, one call at a time.
class SinkStreamOutput final : public StreamOutput {
 public:
  SinkStreamOutput(CaptureOutput& output, StopHandler onStop, std::int64_t configuredRate)
      : output_(output),
        onStop_(std::move(onStop)),
        reader_(configuredRate),
        configuredRate_(configuredRate) {}

  void streamDidOutputSampleBuffer(Stream&, const SampleBuffer& sampleBuffer,
                                   StreamOutputType type) override {
    if (type != StreamOutputType::audio || refused_) {
      return;
    }
    if (!sampleBuffer.isValid()) {
      return;
    }
    const auto decision = reader_.decide(sampleBuffer.streamDescription());
    if (const std::string* reason = std::get_if<std::string>(&decision)) {
      refuse(*reason);
      return;
    }
    const ReadableFormat& format = std::get<ReadableFormat>(decision);
    (void)sampleBuffer.withAudioBufferList([this, &format](DeliveredBufferList buffers) {
      const auto audio = reader_.read(format, buffers);
      if (const std::string* reason = std::get_if<std::string>(&audio)) {
        refuse(*reason);
        return;
      }
      output_.captureDidOutputAudio(std::get<AudioBufferList>(audio), configuredRate_);
    });
  }

 private:
  void refuse(const std::string& reason) {
    refused_ = true;
    onStop_(reason);
  }

  CaptureOutput& output_;
  const StopHandler onStop_;
  DeliveredAudioReader reader_;
  bool refused_ = false;
  // The rate the stream was configured at, which the reader holds its buffers to.
  const std::int64_t configuredRate_;
};

// The sink in the service's stream-delegate role. A stop before the start completed is the
// start's failure and reads as one; after it, the service's own description says why.
class SinkStreamDelegate final : public StreamDelegate {
 public:
  explicit SinkStreamDelegate(StopHandler onStop) : onStop_(std::move(onStop)) {}

  void streamDidStopWithError(Stream&, const CaptureError& error) override {
    onStop_(started_.load() ? error.localizedDescription : failForCaptureError(error).message);
  }

  void startCompleted() { started_.store(true); }

 private:
  const StopHandler onStop_;
  std::atomic<bool> started_{false};
};

struct ContentResult {
  std::optional<ShareableContent> content;
  std::optional<CaptureError> error;
};

ContentResult requestShareableContent(ScreenCaptureSystem& system) {
  std::promise<ContentResult> arrived;
  system.getShareableContent(
      false, true,
      [&arrived](std::optional<ShareableContent> content, std::optional<CaptureError> error) {
        arrived.set_value({std::move(content), std::move(error)});
      });
  return arrived.get_future().get();
}

// Every application the service lists for the process that the parent belongs to, in the
// service's order: several may share a process.
std::vector<RunningApplication> applicationsOfParent(
    const std::vector<RunningApplication>& applications, pid_t parent,
    const ParentLookup& parentOf) {
  std::unordered_set<pid_t> listed;
  for (const RunningApplication& application : applications) {
    listed.insert(application.processID);
  }
  const std::optional<pid_t> owner = nearestListedAncestor(parent, listed, parentOf);
  std::vector<RunningApplication> matching;
  for (const RunningApplication& application : applications) {
    if (owner && application.processID == *owner) {
      matching.push_back(application);
    }
  }
  return matching;
}

std::unique_ptr<StreamConfiguration> makeConfiguration(ScreenCaptureSystem& system,
                                                       std::int64_t sampleRate) {
  std::unique_ptr<StreamConfiguration> configuration = system.makeStreamConfiguration();
  configuration->setCapturesAudio(true);
  configuration->setExcludesCurrentProcessAudio(true);
  configuration->setSampleRate(sampleRate);
  configuration->setChannelCount(1);
  configuration->setWidth(2);
  configuration->setHeight(2);
  configuration->setMinimumFrameInterval(MediaTime{1, 1});
  return configuration;
}

CaptureError flowError(const char* description) {
  return CaptureError{"sysaudio", 0, description};
}

}  // namespace

// The running capture: the system's stream, and the sink's two roles that it calls, which
// outlive it.
class ScreenCapture final : public RunningCapture {
 public:
  ScreenCapture(CaptureOutput& output, const StopHandler& onStop, std::int64_t configuredRate)
      : output(output, onStop, configuredRate), delegate(onStop) {}

  SinkStreamOutput output;
  SinkStreamDelegate delegate;
  std::unique_ptr<Stream> stream;
};

namespace {

std::optional<CaptureFailure> addOutput(ScreenCapture& capture, StreamOutputType type,
                                        SerialQueue& queue) {
  std::optional<CaptureError> error;
  if (capture.stream->addStreamOutput(capture.output, type, queue, error)) {
    return std::nullopt;
  }
  return failForCaptureError(
      error.value_or(flowError("the capture service refused the stream output")));
}

// The delegate learns that the start completed on the service's own thread, before that thread
// can go on to report a stop: a stop that follows is then the capture's, not the start's.
std::optional<CaptureError> startStream(ScreenCapture& capture) {
  std::promise<std::optional<CaptureError>> started;
  capture.stream->startCapture([&started, &capture](std::optional<CaptureError> error) {
    if (!error) {
      capture.delegate.startCompleted();
    }
    started.set_value(std::move(error));
  });
  return started.get_future().get();
}

}  // namespace

CaptureFailure failForCaptureError(const CaptureError& error) {
  if (error.domain == streamErrorDomain && error.code == streamErrorUserDeclined) {
    return CaptureFailure{std::string(permissionDeniedMessage)};
  }
  return CaptureFailure{error.localizedDescription};
}

ScreenCaptureService::ScreenCaptureService(std::unique_ptr<ScreenCaptureSystem> system,
                                           ParentLookup parentOf)
    : system_(std::move(system)), parentOf_(std::move(parentOf)) {}

ScreenCaptureService::~ScreenCaptureService() = default;

std::int64_t capturedSampleRate(std::int64_t requestedRate) {
  for (const std::int64_t served : {8000, 16000, 24000, 48000}) {
    if (requestedRate == served) {
      return requestedRate;
    }
  }
  return 48000;
}

CaptureStart ScreenCaptureService::startCapture(const CaptureRequest& request,
                                                CaptureOutput& output, SerialQueue& outputQueue,
                                                StopHandler onStop) {
  ContentResult result = requestShareableContent(*system_);
  if (result.error) {
    return failForCaptureError(*result.error);
  }
  if (!result.content) {
    return failForCaptureError(flowError("the capture service returned no shareable content"));
  }
  const ShareableContent& content = *result.content;
  if (content.displays.empty()) {
    return CaptureFailure{"no display found"};
  }
  const ContentFilter filter{
      content.displays.front(),
      applicationsOfParent(content.applications, request.parentProcess, parentOf_)};
  // The service serves a few rates; any other is taken at 48000 Hz and resampled by the output.
  // The stream's audio must come at the rate it is configured for, or it is not read.
  const std::int64_t configuredRate = capturedSampleRate(request.sampleRate);
  const std::unique_ptr<StreamConfiguration> configuration =
      makeConfiguration(*system_, configuredRate);

  auto capture = std::make_unique<ScreenCapture>(output, onStop, configuredRate);
  capture->stream = system_->makeStream(filter, *configuration, capture->delegate);
  for (const StreamOutputType type : {StreamOutputType::audio, StreamOutputType::screen}) {
    if (std::optional<CaptureFailure> failure = addOutput(*capture, type, outputQueue)) {
      return keepFailed(std::move(capture), std::move(*failure));
    }
  }
  if (const std::optional<CaptureError> error = startStream(*capture)) {
    return keepFailed(std::move(capture), failForCaptureError(*error));
  }
  return capture;
}

CaptureFailure ScreenCaptureService::keepFailed(std::unique_ptr<ScreenCapture> capture,
                                                CaptureFailure failure) {
  failedStarts_.push_back(std::move(capture));
  return failure;
}

}  // namespace sysaudio::screencapturekit
