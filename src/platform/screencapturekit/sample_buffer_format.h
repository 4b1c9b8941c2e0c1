// The stream description of a sample buffer's audio, in the plain values that the format
// decision (audio_format.h) takes.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <optional>

#include "platform/screencapturekit/audio_format.h"

namespace sysaudio::screencapturekit {

// None when the sample buffer carries no audio format description: then nothing says how its
// samples lie, and they cannot be read.
std::optional<StreamDescription> streamDescriptionOf(CMSampleBufferRef sampleBuffer);

}  // namespace sysaudio::screencapturekit
