#include "audio_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffer_list.h"
#include "fake_clock.h"
#include "process_runner.h"
#include "stdout_capture.h"

namespace sysaudio::test {
namespace {

using namespace std::chrono_literals;

class AudioSinkTest : public testing::Test {
 protected:
  void deliver(const BufferList& buffers, std::int64_t rate = 16000) {
    sink.queue.sync([&] { sink.captureDidOutputAudio(buffers.list(), rate); });
  }
  void lose(std::size_t frames, std::int64_t rate = 16000) {
    sink.queue.sync([&] { sink.captureDidLoseAudio(frames, rate); });
  }
  void tick() {
    sink.queue.sync([&] { sink.silenceFiller.fillSilence(); });
  }

  FakeClock clock;
  Settings settings;
  AudioSink sink{settings, clock.clock()};
  StdoutCapture output;
};

TEST_F(AudioSinkTest, WritesTheMixedFramesOfEachAudioBuffer) {
  BufferList stereo;
  stereo.add({1.0f, 3.0f, -1.0f, -3.0f}, 2);
  deliver(stereo);
  EXPECT_EQ(output.take(), bytesOf({2.0f, -2.0f}));
}

TEST_F(AudioSinkTest, WritesOnlyTheCurrentListsFramesAfterALargerOne) {
  BufferList large;
  large.add(std::vector<float>(1024, 0.5f), 1);
  BufferList small;
  small.add(std::vector<float>(512, 0.25f), 1);
  deliver(large);
  EXPECT_EQ(output.take().size(), 4096u);
  deliver(small);
  EXPECT_EQ(output.take(), bytesOf(std::vector<float>(512, 0.25f)));
}

TEST_F(AudioSinkTest, UnusableListsWriteNothingAndLeaveTheSilenceDue) {
  struct Case {
    const char* name;
    BufferList buffers;
  };
  std::vector<Case> cases;
  cases.push_back({"no buffers", BufferList()});
  cases.push_back({"first buffer without data", BufferList()});
  cases.back().buffers.addWithoutData(1, 8).add({1.0f, 2.0f}, 1);

  for (Case& c : cases) {
    clock.advance(300ms);
    deliver(c.buffers);
    EXPECT_EQ(output.take(), "") << c.name;
    // Nothing was written or counted, so the next tick finds the silence overdue and writes all
    // of it: 300 ms, six blocks.
    tick();
    EXPECT_EQ(output.take().size(), 6 * 800u * 4) << c.name;
  }
}

// Not even the zeros of the silence before it: with no audio there is nothing to put in place.
// Once the silence is due again, its ticks make up all of it since the sink was made, 0.5 s.
TEST_F(AudioSinkTest, AListWithNoWholeFrameWritesNothingButHoldsTheSilenceOff) {
  BufferList partial;
  partial.add({1.0f}, 2);
  clock.advance(300ms);
  deliver(partial);
  tick();
  EXPECT_EQ(output.take(), "");
  clock.advance(199ms);
  tick();
  EXPECT_EQ(output.take(), "");
  clock.advance(1ms);
  tick();
  EXPECT_EQ(output.take().size(), 10 * 800u * 4);
}

// A single channel at the requested rate is what is written, to the bit: no pass over it that
// could change a sign of zero or a rounding.
TEST_F(AudioSinkTest, OneChannelAtTheRequestedRateIsWrittenAsItIs) {
  const std::vector<float> samples = {-0.0f, 0.25f, std::numeric_limits<float>::denorm_min(),
                                      -1e-38f, 3.0f};
  BufferList mono;
  mono.add(samples, 1);
  deliver(mono);
  const std::string bytes = output.take();
  ASSERT_EQ(bytes.size(), samples.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(bytes.data(), samples.data(), bytes.size()), 0);
}

// Frames taken at another rate come out at the requested one. The resampler holds back the last
// few milliseconds until more comes; once the audio stops, they come out before the first block
// of silence, so that the frames written are time x rate and the silence follows the sound.
TEST_F(AudioSinkTest, FramesAtAnotherRateAreResampledAndWhatIsHeldComesBeforeTheSilence) {
  BufferList tenth;
  tenth.add(std::vector<float>(4800, 0.5f), 1);
  deliver(tenth, 48000);
  const std::vector<float> first = samplesOf(output.take());
  EXPECT_LT(first.size(), 1600u);
  EXPECT_GT(first.size(), 1400u);
  clock.advance(300ms);
  tick();
  const std::vector<float> rest = samplesOf(output.take());
  ASSERT_EQ(first.size() + rest.size(), 4800u)
      << "a tenth of a second of sound, then zeros up to the clock's 0.3 s";
  EXPECT_TRUE(std::all_of(rest.end() - 3200, rest.end(), [](float s) { return s == 0.0f; }));
  EXPECT_NEAR(rest.front(), 0.5f, 0.01f) << "the held frames are the sound's own";
}

// Where the capture lost audio, one silence block of zeros marks the place, or the lost frames'
// worth when fewer were lost; like audio, the mark holds the silence filler off.
TEST_F(AudioSinkTest, LostAudioIsMarkedByOneSilenceBlockAtMost) {
  for (const auto& [lost, marked] : {std::pair<std::size_t, std::size_t>{100, 100},
                                     std::pair<std::size_t, std::size_t>{800, 800},
                                     std::pair<std::size_t, std::size_t>{96000, 800}}) {
    clock.advance(300ms);
    lose(lost);
    const std::string bytes = output.take();
    EXPECT_EQ(bytes.size(), marked * 4) << lost;
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos) << lost;
    clock.advance(199ms);
    tick();
    EXPECT_EQ(output.take(), "") << lost;
  }
}

// Lost frames are counted at the rate they were taken at; the mark is their duration at the
// requested rate, and what the resampler held of the audio before the loss comes first.
TEST_F(AudioSinkTest, ALossAtAnotherRateIsMarkedByItsDurationAfterTheHeldAudio) {
  BufferList before;
  before.add(std::vector<float>(4800, 0.5f), 1);
  deliver(before, 48000);
  lose(96, 48000);
  const std::vector<float> samples = samplesOf(output.take());
  ASSERT_EQ(samples.size(), 1600u + 32u);
  EXPECT_TRUE(std::all_of(samples.end() - 32, samples.end(), [](float s) { return s == 0.0f; }));
  EXPECT_NEAR(samples[1600 - 33], 0.5f, 0.01f);
  lose(48000, 48000);
  EXPECT_EQ(output.take().size(), 800u * 4);
}

}  // namespace
}  // namespace sysaudio::test
