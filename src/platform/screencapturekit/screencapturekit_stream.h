// A ScreenCaptureKit capture stream behind the seam. The system calls small Objective-C objects
// that the stream keeps, one per registered output and one as its delegate, and they hand each
// call on to the seam's output or delegate.
#pragma once

#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <optional>
#include <vector>

#include "platform/screencapturekit/screen_capture_system.h"

@class SysaudioStreamOutputBridge;
@class SysaudioStreamDelegateBridge;

namespace sysaudio::screencapturekit {

class ScreenCaptureKitStream final : public Stream {
 public:
  ScreenCaptureKitStream(SCContentFilter* filter, SCStreamConfiguration* configuration,
                         StreamDelegate& delegate);
  ScreenCaptureKitStream(const ScreenCaptureKitStream&) = delete;
  ScreenCaptureKitStream& operator=(const ScreenCaptureKitStream&) = delete;
  // Stops the capture; once it returns, no output or delegate is called any more.
  ~ScreenCaptureKitStream() override;

  bool addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                       std::optional<CaptureError>& error) override;
  void startCapture(StartCompletion completion) override;

 private:
  struct Registration {
    SysaudioStreamOutputBridge* bridge;
    SCStreamOutputType type;
    SerialQueue* queue;
  };

  SysaudioStreamDelegateBridge* delegateBridge_;
  SCStream* stream_;
  std::vector<Registration> registrations_;
  bool startRequested_ = false;
};

}  // namespace sysaudio::screencapturekit
