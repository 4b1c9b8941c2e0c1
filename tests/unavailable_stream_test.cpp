/*
 * Tests that a stream made only to carry a capture error refuses its work with that error's
 * description. ContentGoneSystem finds content normally but hands the service such a stream, so
 * the service's start must return a CaptureFailure carrying the reason. The second test drives the
 * stream directly: adding either kind of output and starting capture must both report the same
 * reason.
 */
#include "platform/screencapturekit/unavailable_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "platform/dispatch.h"
#include "platform/screencapturekit/screen_capture_flow.h"
#include "platform/screencapturekit/stream_settings.h"

namespace sysaudio::screencapturekit {
namespace {

// A system whose content is gone by the time the stream is made.
class ContentGoneSystem final : public ScreenCaptureSystem {
 public:
  // Hands back content at once and with no error, so the service's start gets past finding content
  // and on to makeStream.
  void getShareableContent(bool, bool, ContentCompletion completion) override {
    completion(ShareableContent{{{1, ""}}, {}}, std::nullopt);
  }
  std::unique_ptr<StreamConfiguration> makeStreamConfiguration() override {
    return std::make_unique<RecordedStreamConfiguration>();
  }
  std::unique_ptr<Stream> makeStream(const ContentFilter&, const StreamConfiguration&,
                                     StreamDelegate&) override {
    // The stream's description is the message the first test expects in the CaptureFailure.
    return std::make_unique<UnavailableStream>(CaptureError{"sysaudio", 0, "the display is gone"});
  }
};

TEST(UnavailableStreamTest, TheStartFailsWithItsReasonBeforeAnythingStarts) {
  ScreenCaptureService service(std::make_unique<ContentGoneSystem>(),
                               [](pid_t) { return std::optional<pid_t>(); });
  class NoOutput final : public CaptureOutput {
    void captureDidOutputAudio(AudioBufferList, std::int64_t) override {}
    void captureDidLoseAudio(std::size_t, std::int64_t) override {}
  } output;
  SerialQueue queue("test.queue");
  // The outcome is read straight from the returned variant, so the failure must already be known
  // when startCapture returns.
  const CaptureStart start =
      service.startCapture(CaptureRequest{16000, 1}, output, queue, [](const std::string&) {});
  const auto* failure = std::get_if<CaptureFailure>(&start);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->message, "the display is gone");
}

TEST(UnavailableStreamTest, RefusesEveryOutputAndEveryStartWithTheReason) {
  UnavailableStream stream(CaptureError{"sysaudio", 0, "gone"});
  class NoOutput final : public StreamOutput {
    void streamDidOutputSampleBuffer(Stream&, const SampleBuffer&, StreamOutputType) override {}
  } output;
  SerialQueue queue("test.queue");
  // Audio and screen outputs are both refused, and each refusal must fill error with the reason.
  for (const StreamOutputType type : {StreamOutputType::audio, StreamOutputType::screen}) {
    std::optional<CaptureError> error;
    EXPECT_FALSE(stream.addStreamOutput(output, type, queue, error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, "gone");
  }
  int starts = 0;
  // The test requires the completion to run exactly once before startCapture returns, since starts
  // is checked right after.
  stream.startCapture([&starts](std::optional<CaptureError> error) {
    ++starts;
    // value_or gives an empty CaptureError when no error arrived, so a missing error fails the
    // comparison instead of throwing.
    EXPECT_EQ(error.value_or(CaptureError{}).localizedDescription, "gone");
  });
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace sysaudio::screencapturekit
