/*
 * Each setter fills one field of the recorded StreamSettings, so a field the flow never sets stays
 * empty and keeps the service's default; a later call on the same setter replaces the earlier
 * value, and only width and height are changed on the way in.
 */
#include "platform/screencapturekit/stream_settings.h"

#include <algorithm>

namespace sysaudio::screencapturekit {

namespace {

// Clamps below at zero before the unsigned cast: -5 is recorded as 0, and 2 stays 2.
std::size_t pixelCount(std::int64_t pixels) {
  return static_cast<std::size_t>(std::max<std::int64_t>(pixels, 0));
}

}  // namespace

void RecordedStreamConfiguration::setCapturesAudio(bool capturesAudio) {
  settings_.capturesAudio = capturesAudio;
}

void RecordedStreamConfiguration::setExcludesCurrentProcessAudio(bool excludes) {
  settings_.excludesCurrentProcessAudio = excludes;
}

void RecordedStreamConfiguration::setSampleRate(std::int64_t sampleRate) {
  settings_.sampleRate = sampleRate;
}

void RecordedStreamConfiguration::setChannelCount(std::int64_t channelCount) {
  settings_.channelCount = channelCount;
}

void RecordedStreamConfiguration::setWidth(std::int64_t width) {
  settings_.width = pixelCount(width);
}

void RecordedStreamConfiguration::setHeight(std::int64_t height) {
  settings_.height = pixelCount(height);
}

void RecordedStreamConfiguration::setMinimumFrameInterval(MediaTime interval) {
  settings_.minimumFrameInterval = interval;
}

}  // namespace sysaudio::screencapturekit
