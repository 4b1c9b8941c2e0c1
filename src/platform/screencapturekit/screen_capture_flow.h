// The capture on the macOS screen-and-audio capture service: ask for the shareable content, take
// the first display, leave out the application the parent process belongs to (the nearest of the
// parent and its ancestors that the service lists: application_ancestry), configure a stream with
// audio and a 2 by 2 picture it never looks at, register the sink's roles as its audio and screen
// outputs and its delegate, and start it. The service's errors become the messages a user reads
// here, a declined permission among them; so does audio it delivers in a format or at a rate
// that cannot be read as what the output takes (delivered_audio.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/capture_service.h"
#include "platform/screencapturekit/application_ancestry.h"
#include "platform/screencapturekit/screen_capture_system.h"

namespace sysaudio::screencapturekit {

inline constexpr std::string_view permissionDeniedMessage =
    "permission denied \xE2\x80\x94 allow Murvane under Screen & System Audio Recording";

// The failure of a start for an error of the service: for a user who declined capture, which
// application to allow; otherwise the service's own description.
CaptureFailure failForCaptureError(const CaptureError& error);

// The rate the stream is configured at for a requested rate: the service delivers audio at
// 8000, 16000, 24000 or 48000 Hz only (any other rate silently at 48000 Hz), so the requested
// rate when it is one of those, else 48000 Hz, which the sink resamples.
std::int64_t capturedSampleRate(std::int64_t requestedRate);

class ScreenCapture;

class ScreenCaptureService final : public CaptureService {
 public:
  // parentOf looks up the system's process table.
  ScreenCaptureService(std::unique_ptr<ScreenCaptureSystem> system, ParentLookup parentOf);
  ScreenCaptureService(const ScreenCaptureService&) = delete;
  ScreenCaptureService& operator=(const ScreenCaptureService&) = delete;
  ~ScreenCaptureService() override;

  CaptureStart startCapture(const CaptureRequest& request, CaptureOutput& output,
                            SerialQueue& outputQueue, StopHandler onStop) override;

 private:
  CaptureFailure keepFailed(std::unique_ptr<ScreenCapture> capture, CaptureFailure failure);

  std::unique_ptr<ScreenCaptureSystem> system_;
  const ParentLookup parentOf_;
  // Captures whose start failed. The process ends with the failure, and a stream of the system's
  // that was set up is left as it is rather than torn down on the way out: it can still call
  // its output and delegate, so they stay.
  std::vector<std::unique_ptr<ScreenCapture>> failedStarts_;
};

}  // namespace sysaudio::screencapturekit
