// A sample buffer as ScreenCaptureKit delivers it: a CoreMedia sample buffer, lent for the
// length of one call of the stream output. It tells what the buffer holds and how it says its
// samples lie; whether and how they are read is the flow's to decide.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include "platform/screencapturekit/audio_buffer_list_scratch.h"
#include "platform/screencapturekit/screen_capture_system.h"

namespace sysaudio::screencapturekit {

class CoreMediaSampleBuffer final : public SampleBuffer {
 public:
  // Neither is kept beyond the object, which lives no longer than the output's call.
  CoreMediaSampleBuffer(CMSampleBufferRef sampleBuffer, AudioBufferListScratch& scratch)
      : sampleBuffer_(sampleBuffer), scratch_(scratch) {}

  bool isValid() const override;
  std::optional<StreamDescription> streamDescription() const override;
  std::optional<CaptureError> withAudioBufferList(
      const std::function<void(DeliveredBufferList)>& body) const override;

 private:
  CMSampleBufferRef sampleBuffer_;
  AudioBufferListScratch& scratch_;
};

}  // namespace sysaudio::screencapturekit
