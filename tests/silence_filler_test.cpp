#include "silence_filler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_sink.h"
#include "buffer_list.h"
#include "cadence.h"
#include "child_process.h"
#include "fake_clock.h"
#include "sample_output.h"
#include "stdout_capture.h"

namespace sysaudio {
namespace {

using namespace std::chrono_literals;
using testing::BufferList;
using testing::FakeClock;
using testing::StdoutCapture;

Settings settingsForRate(std::int64_t rate) {
  Settings settings;
  settings.sampleRate = rate;
  settings.silenceChunk = rate / 20;
  return settings;
}

// Ticks driven by hand against a clock that moves only when told, so that every due and
// not-due decision is exact.
class SilenceCadenceTest : public ::testing::Test {
 protected:
  explicit SilenceCadenceTest(Settings s = settingsForRate(16000))
      : settings(s), filler(queue, settings, clock.clock()) {}

  // How many samples one tick wrote, after the clock moved by the given time.
  std::size_t tickAfter(std::chrono::nanoseconds wait) {
    clock.advance(wait);
    queue.sync([&] { filler.fillSilence(); });
    const std::string bytes = output.take();
    for (const char byte : bytes) {
      EXPECT_EQ(byte, 0);
    }
    return bytes.size() / 4;
  }
  // The sink writes a sample and tells the filler, as it does for every write of its own.
  void audioAfter(std::chrono::nanoseconds wait) {
    clock.advance(wait);
    queue.sync([&] {
      const float sample = 0.5f;
      writeSamples({&sample, 1});
      filler.noteWrite();
    });
    EXPECT_EQ(output.take().size(), 4u);
  }

  FakeClock clock;
  Settings settings;
  SerialQueue queue{"murvane.sysaudio"};
  SilenceFiller filler;
  StdoutCapture output;
};

TEST_F(SilenceCadenceTest, ABlockIsDueOnceSilenceAfterHasPassedExactly) {
  EXPECT_EQ(tickAfter(199'999'999ns), 0u);
  EXPECT_EQ(tickAfter(1ns), 800u);
}

TEST_F(SilenceCadenceTest, BlocksFollowEveryTickOrEveryOtherTickWhileTheSilenceLasts) {
  EXPECT_EQ(tickAfter(250ms), 800u);
  // The block left the stamp 150 ms back: a tick 50 ms on is due, one a moment sooner is not.
  EXPECT_EQ(tickAfter(49ms), 0u);
  EXPECT_EQ(tickAfter(1ms), 800u);
  EXPECT_EQ(tickAfter(50ms), 800u);
  EXPECT_EQ(tickAfter(100ms), 800u);
}

TEST_F(SilenceCadenceTest, AudioEveryTenthOfASecondKeepsTheSilenceAway) {
  for (int i = 0; i < 20; ++i) {
    audioAfter(50ms);
    EXPECT_EQ(tickAfter(25ms), 0u);
    EXPECT_EQ(tickAfter(25ms), 0u);
  }
}

TEST_F(SilenceCadenceTest, AudioEveryHalfSecondLeavesGapsThatSilenceFills) {
  for (int gap = 0; gap < 3; ++gap) {
    audioAfter(0ms);
    std::vector<std::size_t> ticks;
    for (int t = 0; t < 10; ++t) {
      ticks.push_back(tickAfter(50ms));
    }
    // The first block comes 0.2 s after the audio, then one block per tick.
    EXPECT_EQ(ticks, (std::vector<std::size_t>{0, 0, 0, 800, 800, 800, 800, 800, 800, 800}));
  }
}

class SilenceChunkTest : public ::testing::TestWithParam<std::pair<std::int64_t, std::size_t>> {};

TEST_P(SilenceChunkTest, ADueTickWritesOneChunkOfZerosOrNothingWhenItIsNotPositive) {
  const auto [rate, expected] = GetParam();
  FakeClock clock;
  const Settings settings = settingsForRate(rate);
  SerialQueue queue("murvane.sysaudio");
  SilenceFiller filler(queue, settings, clock.clock());
  StdoutCapture output;
  for (int i = 0; i < 3; ++i) {
    clock.advance(300ms);
    queue.sync([&] { filler.fillSilence(); });
    const std::string bytes = output.take();
    EXPECT_EQ(bytes.size(), expected * 4) << "rate " << rate;
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SilenceChunkTest,
                         ::testing::Values(std::pair<std::int64_t, std::size_t>{16000, 800},
                                           std::pair<std::int64_t, std::size_t>{20, 1},
                                           std::pair<std::int64_t, std::size_t>{19, 0},
                                           std::pair<std::int64_t, std::size_t>{0, 0},
                                           std::pair<std::int64_t, std::size_t>{-20, 0},
                                           std::pair<std::int64_t, std::size_t>{-16000, 0},
                                           // Larger than standard output's buffer.
                                           std::pair<std::int64_t, std::size_t>{700001, 35000}));

TEST(SilenceFillerTest, AHugeChunkNeverMakesTheSinkAllocateWithoutBound) {
  EXPECT_EQ(silenceBlockStorage(INT64_MAX / 20), 16384u);
  EXPECT_EQ(silenceBlockStorage(INT64_MIN / 20), 0u);
  EXPECT_EQ(silenceBlockStorage(800), 800u);
}

// The real timer against the real clock: blocks of 800 zeros, one every 50 ms while the silence
// lasts (two ticks apart when a tick runs late), never more than one per tick. The spacing is
// judged on most blocks: a loaded two-core machine may make the odd tick late, but not most.
TEST(SilenceFillerTest, TheRunningTimerWritesBlocksEveryFiftyOrHundredMilliseconds) {
  constexpr std::size_t blockBytes = 800 * sizeof(float);
  const auto result = ::sysaudio::testing::runInChild([] {
    const Settings settings = settingsForRate(16000);
    ::sysaudio::testing::TimedStdout output(blockBytes);
    auto start = DispatchClock::now();
    {
      AudioSink sink(settings);
      // The sink was made long enough ago for the first tick to be due.
      std::this_thread::sleep_for(250ms);
      start = DispatchClock::now();
      sink.startSilenceFiller();
      std::this_thread::sleep_for(1525ms);
    }
    // The sink is gone and its timer with it: nothing more is written.
    const auto ticks = (DispatchClock::now() - start) / silenceTickInterval;
    output.finish();
    const std::vector<double> spacings =
        ::sysaudio::testing::spacingsInMilliseconds(output.arrivals());
    std::fwrite(output.bytes().data(), 1, output.bytes().size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "%lld %.1f %.1f", static_cast<long long>(ticks),
                 ::sysaudio::testing::percentile(spacings, 0.5),
                 ::sysaudio::testing::percentile(spacings, 0.9));
    _exit(0);
  });
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  EXPECT_EQ(result.out.size() % blockBytes, 0u);
  EXPECT_EQ(result.out.find_first_not_of('\0'), std::string::npos);
  const std::size_t blocks = result.out.size() / blockBytes;
  long long ticks = 0;
  double medianSpacing = 0;
  double longSpacing = 0;
  ASSERT_EQ(std::sscanf(result.err.c_str(), "%lld %lf %lf", &ticks, &medianSpacing, &longSpacing),
            3)
      << result.err;
  // Every tick or every other tick when each is on time; never more than the ticks that were due.
  EXPECT_GE(blocks, 10u);
  EXPECT_LE(blocks, static_cast<std::size_t>(ticks));
  // The median below, so that a late block and the early one after it, or two a loaded machine
  // wrote at once, do not count; a timer that fires too often moves the median.
  EXPECT_GE(medianSpacing, 30.0) << "half of the blocks came sooner than this (ms)";
  EXPECT_LE(longSpacing, 130.0) << "10 % of the blocks came later than this (ms)";
}

// Audio every 0.1 s keeps the running timer quiet. What the filler promises holds however the
// machine keeps the cadence: no zeros at all between two buffers less than silenceAfter apart
// (measured where they land, on the queue, with a margin for the moment the sink stamps its
// write); where a loaded machine held a buffer back that long, the zeros may fill that gap
// alone, and the audio is still all there, in order.
TEST(SilenceFillerTest, TheRunningTimerStaysQuietWhileAudioArrivesEveryTenthOfASecond) {
  constexpr int buffers = 15;
  constexpr std::size_t bufferSamples = 1600;
  const auto result = ::sysaudio::testing::runInChild([] {
    const Settings settings = settingsForRate(16000);
    // Before the sink exists, so that no gap is measured shorter than the sink saw it.
    auto last = DispatchClock::now();
    auto sink = std::make_unique<AudioSink>(settings);
    BufferList buffer;
    buffer.add(std::vector<float>(bufferSamples, 0.5f), 1);
    sink->startSilenceFiller();
    int longGaps = 0;
    const auto noteGap = [&](DispatchClock::time_point now) {
      longGaps += now - last >= 190ms ? 1 : 0;
      last = now;
    };
    const auto deliver = [&] {
      sink->captureDidOutputAudio(buffer.list(), settings.sampleRate);
      noteGap(DispatchClock::now());
    };
    auto next = DispatchClock::now();
    for (int i = 0; i < buffers; ++i) {
      sink->queue.async(deliver);
      if (i < buffers - 1) {
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    }
    // Gone right after the last buffer, timer and all: the window closes with the audio.
    sink->queue.sync([] {});
    sink.reset();
    noteGap(DispatchClock::now());
    std::fflush(stdout);
    std::fprintf(stderr, "%d", longGaps);
    _exit(0);
  });
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  const int longGaps = std::stoi(result.err);
  const std::vector<float> samples = ::sysaudio::testing::samplesOf(result.out);
  std::vector<float> audio;
  int zeroRuns = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0.0f) {
      audio.push_back(samples[i]);
    } else if (i == 0 || samples[i - 1] != 0.0f) {
      ++zeroRuns;
    }
  }
  EXPECT_EQ(audio, std::vector<float>(buffers * bufferSamples, 0.5f));
  EXPECT_LE(zeroRuns, longGaps) << "silence between buffers that came in time";
  if (longGaps > 0) {
    std::cout << longGaps << " gaps of 0.19 s or more on this machine: the zeros there were not "
              << "held against the filler\n";
  }
}

}  // namespace
}  // namespace sysaudio
