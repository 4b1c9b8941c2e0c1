#include "platform/pipewire/pipewire_capture_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <variant>

#include "counting_output.h"
#include "settings.h"

namespace sysaudio::pipewire {
namespace {

// With no server to reach, the start fails at once with the reason, in words a user can act on.
TEST(PipeWireCaptureServiceTest, WithoutAServerTheStartSaysWhyItFailed) {
  ASSERT_EQ(setenv("PIPEWIRE_REMOTE", "sysaudio-test-no-such-server", 1), 0);
  PipeWireCaptureService service(nullptr);
  const Settings settings;
  AudioSink sink(settings);
  test::CountingOutput output(sink);
  bool stopped = false;
  const CaptureStart start =
      service.startCapture(CaptureRequest{16000, 1}, output, sink.queue,
                           [&stopped](const std::string&) { stopped = true; });
  const auto* failure = std::get_if<CaptureFailure>(&start);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->message.starts_with("cannot connect to the PipeWire server: "))
      << failure->message;
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace sysaudio::pipewire
