/*
 * Checks that RecordedStreamConfiguration keeps each value set, leaves fields never set empty for
 * the service to choose, passes a negative sample rate through unchanged, and clamps a negative
 * pixel count to zero.
 */
#include "platform/screencapturekit/stream_settings.h"

#include <gtest/gtest.h>

namespace sysaudio::screencapturekit {
namespace {

TEST(StreamSettingsTest, KeepsWhatWasSetAndLeavesTheRestToTheService) {
  RecordedStreamConfiguration configuration;
  EXPECT_FALSE(configuration.settings().capturesAudio.has_value());
  configuration.setCapturesAudio(true);
  // Stored as given: unlike width and height, the sample rate is not clamped.
  configuration.setSampleRate(-5);
  configuration.setWidth(2);
  configuration.setHeight(-1);
  configuration.setMinimumFrameInterval(MediaTime{1, 1});

  const StreamSettings& settings = configuration.settings();
  EXPECT_EQ(settings.capturesAudio, true);
  // Never set, so it stays empty rather than taking a default.
  EXPECT_EQ(settings.excludesCurrentProcessAudio, std::nullopt);
  EXPECT_EQ(settings.sampleRate, -5);
  EXPECT_EQ(settings.channelCount, std::nullopt);
  EXPECT_EQ(settings.width, 2u);
  // The service counts pixels unsigned: a negative count must not wrap to a huge one.
  EXPECT_EQ(settings.height, 0u);
  ASSERT_TRUE(settings.minimumFrameInterval.has_value());
  EXPECT_EQ(settings.minimumFrameInterval->value, 1);
  EXPECT_EQ(settings.minimumFrameInterval->timescale, 1);
}

}  // namespace
}  // namespace sysaudio::screencapturekit
