#include "audio_sink.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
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
  void deliver(const BufferList& buffers) {
    sink.queue.sync([&] { sink.captureDidOutputAudio(buffers.list()); });
  }
  void lose(std::size_t frames) {
    sink.queue.sync([&] { sink.captureDidLoseAudio(frames); });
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

}  // namespace
}  // namespace sysaudio::test
