#include "silence_filler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_sink.h"
#include "buffer_list.h"
#include "cadence.h"
#include "fake_clock.h"
#include "process_runner.h"
#include "sample_output.h"
#include "stdout_capture.h"

namespace sysaudio::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

Settings settingsForRate(std::int64_t rate) {
  Settings settings;
  settings.sampleRate = rate;
  settings.silenceChunk = rate / 20;
  return settings;
}

// The samples rate makes in elapsed, rounded down: worked out here on its own, for spans short
// enough that the product fits.
std::int64_t clockCount(nanoseconds elapsed, std::int64_t rate) {
  return elapsed.count() * rate / 1'000'000'000;
}

// A sink at 16000 Hz (blocks of 800 samples) whose clock moves only when told and whose timer's
// ticks run by hand, so that every due and not-due decision and every count is exact. Times are
// since the sink was made. Audio keeps time as a capture's does: a list of n samples arrives as
// its last sample is captured, n samples after the list before it.
class TimekeepingTest : public testing::Test {
 protected:
  static constexpr std::int64_t rate = 16000;
  static constexpr std::int64_t block = rate / 20;

  void moveTo(nanoseconds at) {
    ASSERT_GE(at, now) << "the clock only moves on";
    clock.advance(at - now);
    now = at;
  }
  // How many zeros a tick at the given time wrote.
  std::int64_t tickAt(nanoseconds at) {
    moveTo(at);
    sink.queue.sync([&] { sink.silenceFiller.fillSilence(); });
    const std::string bytes = output.take();
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos) << "a tick wrote other than zeros";
    position += static_cast<std::int64_t>(bytes.size() / sizeof(float));
    return static_cast<std::int64_t>(bytes.size() / sizeof(float));
  }
  // A list of samples of audio (all 0.5) arriving at the given time: how many zeros went before
  // it. Where its first sample landed is left in audioStart.
  std::int64_t audioAt(nanoseconds at, std::int64_t samples) {
    moveTo(at);
    BufferList list;
    list.add(std::vector<float>(static_cast<std::size_t>(samples), 0.5f), 1);
    sink.queue.sync([&] { sink.captureDidOutputAudio(list.list(), rate); });
    return zerosBeforeAudio(samples);
  }
  // The capture lost frames here.
  void lossAt(nanoseconds at, std::size_t frames) {
    moveTo(at);
    sink.queue.sync([&] { sink.captureDidLoseAudio(frames, rate); });
    const std::string bytes = output.take();
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    position += static_cast<std::int64_t>(bytes.size() / sizeof(float));
  }
  // A list whose write the reader holds up, as a stalled reader does, until the given time: the
  // sink tells the filler of the write when it returns.
  void audioWrittenUntil(nanoseconds at, std::int64_t samples) {
    const std::vector<float> audio(static_cast<std::size_t>(samples), 0.5f);
    sink.queue.sync([&] {
      sink.silenceFiller.beforeAudio(samples);
      writeSamples(audio);
      moveTo(at);
      sink.silenceFiller.noteWrite(samples);
    });
    zerosBeforeAudio(samples);
  }
  std::int64_t clockCount() const { return clockCountAt(now); }
  static std::int64_t clockCountAt(nanoseconds at) { return test::clockCount(at, rate); }

  // Checks that what was written is zeros, then the audio whole, and counts it.
  std::int64_t zerosBeforeAudio(std::int64_t samples) {
    const std::string bytes = output.take();
    EXPECT_EQ(bytes.size() % sizeof(float), 0u) << "a partial sample";
    const std::vector<float> written = samplesOf(bytes);
    const auto first = std::ranges::find_if(written, [](float s) { return s != 0.0f; });
    EXPECT_EQ(std::vector<float>(first, written.end()),
              std::vector<float>(static_cast<std::size_t>(samples), 0.5f));
    const auto zeros = static_cast<std::int64_t>(first - written.begin());
    audioStart = position + zeros;
    position += static_cast<std::int64_t>(written.size());
    return zeros;
  }

  FakeClock clock;
  const Settings settings = settingsForRate(rate);
  AudioSink sink{settings, clock.clock()};
  StdoutCapture output;
  nanoseconds now{0};
  // Every sample written so far, and where the last list's audio began.
  std::int64_t position = 0;
  std::int64_t audioStart = 0;
};

// Ticks that fall at the given spacings, over and over, the first one 37 ms after the start.
struct TickSchedule {
  const char* name;
  std::vector<nanoseconds> spacings;
};

void PrintTo(const TickSchedule& schedule, std::ostream* out) {
  *out << schedule.name;
}

class SilenceFromTheStartTest : public TimekeepingTest,
                                public testing::WithParamInterface<TickSchedule> {};

// 20 s of silence once gave 170,400 samples at 16000 Hz: a block a tick, and every other tick
// left out. Now every tick brings the stream to within a block of the clock's count, and never
// past it, however the ticks fall.
TEST_P(SilenceFromTheStartTest, KeepsTheClocksCountWithinABlockAtEveryTick) {
  const std::vector<nanoseconds>& spacings = GetParam().spacings;
  nanoseconds at = 37ms;
  for (std::size_t i = 0; at < 20s; at += spacings[i++ % spacings.size()]) {
    const std::int64_t wrote = tickAt(at);
    if (at < 200ms) {
      EXPECT_EQ(wrote, 0) << "at " << at.count() << " ns";
      continue;
    }
    EXPECT_LE(position, clockCount()) << "at " << at.count() << " ns";
    EXPECT_GT(position, clockCount() - block) << "at " << at.count() << " ns";
  }
  tickAt(20s);
  EXPECT_LE(position, 320000);
  EXPECT_GT(position, 320000 - block);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, SilenceFromTheStartTest,
    testing::Values(TickSchedule{"OnTime", {50ms}},
                    // Late ticks, the one after a late one early, and ticks merged into one.
                    TickSchedule{"LoadedMachine",
                                 {50ms, 50ms, 130ms, 20ms, 50ms, 260ms, 40ms, 75ms, 25ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimekeepingTest, TheFirstBlocksComeOnceSilenceAfterHasPassedExactly) {
  EXPECT_EQ(tickAt(199'999'999ns), 0);
  // The silence so far: four blocks at once.
  EXPECT_EQ(tickAt(200ms), 4 * block);
  EXPECT_EQ(tickAt(249'999'999ns), 0);
  EXPECT_EQ(tickAt(250ms), block);
}

TEST_F(TimekeepingTest, AudioEveryTenthOfASecondKeepsTheSilenceAway) {
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(audioAt(i * 100ms, rate / 10), 0);
    EXPECT_EQ(tickAt(i * 100ms + 25ms), 0);
    EXPECT_EQ(tickAt(i * 100ms + 50ms), 0);
  }
}

// After each list, the first block comes 0.2 s on: the silence so far in one go, then a block a
// tick. The next list, whose sound began after the last tick, follows without a zero more.
TEST_F(TimekeepingTest, TheSilenceAfterAudioBeginsWithTheSilenceSoFarThenABlockATick) {
  nanoseconds listAt = 40ms;
  for (int gap = 0; gap < 3; ++gap) {
    EXPECT_EQ(audioAt(listAt, 640), 0) << gap;
    std::vector<std::int64_t> ticks;
    for (int t = 1; t <= 10; ++t) {
      ticks.push_back(tickAt(listAt + t * 50ms));
    }
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{0, 0, 0, 4 * block, block, block, block, block,
                                                block, block}));
    listAt += 540ms;
  }
}

// A tone, a silence, a tone, a silence, in lists of 40 ms, with ticks every 50 ms.
struct ToneAfterSilenceCase {
  const char* name;
  // When the second tone's first list arrives.
  nanoseconds secondToneAt;
  // Ticks that do not come in this span, as on a machine too busy to run them.
  nanoseconds ticksMissingFrom;
  nanoseconds ticksMissingUntil;
  // Where the second tone's first sample lands, against its place in time, in samples.
  std::int64_t landsAfterItsPlace;
};

void PrintTo(const ToneAfterSilenceCase& c, std::ostream* out) {
  *out << c.name;
}

class ToneAfterSilenceTest : public TimekeepingTest,
                             public testing::WithParamInterface<ToneAfterSilenceCase> {
 protected:
  static constexpr std::int64_t list = rate / 25;
  static constexpr nanoseconds listTime = 40ms;

  // The lists of a 1 s tone whose first list arrives at first; each must come whole, without
  // zeros before it but for the first; returns where the first began.
  std::int64_t toneFrom(nanoseconds first) {
    std::int64_t start = 0;
    for (int i = 0; i < 25; ++i) {
      const std::int64_t zeros = audioAt(first + i * listTime, list);
      if (i == 0) {
        start = audioStart;
      } else {
        EXPECT_EQ(zeros, 0) << "zeros inside the tone, before list " << i;
      }
    }
    return start;
  }
  // Ticks every 50 ms, 10 ms past each 50, from the last time up to before until.
  void ticksUntil(nanoseconds until) {
    const ToneAfterSilenceCase& c = GetParam();
    for (nanoseconds at = (now + 40ms) / 50ms * 50ms + 10ms; at < until; at += 50ms) {
      if (at > c.ticksMissingFrom && at < c.ticksMissingUntil) {
        continue;
      }
      if (tickAt(at) > 0) {
        EXPECT_LE(position, clockCount()) << "beyond the clock at " << at.count() << " ns";
      }
    }
  }
};

TEST_P(ToneAfterSilenceTest, TheSecondToneStartsAtItsPlaceAndTheCountStaysInStep) {
  const ToneAfterSilenceCase& c = GetParam();
  ticksUntil(1040ms);
  // The first tone's first list holds the 40 ms up to its arrival.
  EXPECT_EQ(toneFrom(1040ms), clockCountAt(1000ms));
  EXPECT_EQ(position, clockCount());
  ticksUntil(c.secondToneAt);
  const std::int64_t place = clockCountAt(c.secondToneAt - listTime);
  EXPECT_EQ(toneFrom(c.secondToneAt) - place, c.landsAfterItsPlace);
  // The silence after it brings the count back in step, whatever the tone's start left over.
  ticksUntil(c.secondToneAt + 2s);
  EXPECT_GT(position, clockCount() - block);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToneAfterSilenceTest,
    testing::Values(
        // The last tick wrote up to 3.5 s; the zeros up to 3.51 s go before the tone.
        ToneAfterSilenceCase{"BetweenTwoTicks", 3550ms, 0ms, 0ms, 0},
        // The tone began at 3.48 s, before the 3.51 s tick wrote up to 3.5 s: it follows that
        // tick's zeros at once, 20 ms late, and the next silence takes those 20 ms back.
        ToneAfterSilenceCase{"JustAfterATick", 3520ms, 0ms, 0ms, 320},
        // The ticks at 3.41, 3.46 and 3.51 s never ran: their blocks go before the tone.
        ToneAfterSilenceCase{"AfterLateTicks", 3550ms, 3400ms, 3550ms, 0},
        // No tick ran after 2.46 s, as when the reader was away: audio that finds a second
        // owing may be a backlog, whose place the clock cannot tell. It gets 0.25 s of zeros
        // before it, so lands 0.81 s before its place, and the rest comes in the next silence.
        ToneAfterSilenceCase{"AfterASecondWithoutTicks", 3550ms, 2500ms, 3550ms, -12960}),
    [](const auto& info) { return std::string(info.param.name); });

// Inside a sound, lists that come late are not silence: no zeros go between them, and a real
// gap in the capture shorter than silenceAfter is made up in the next silence instead.
struct GapInSoundCase {
  const char* name;
  nanoseconds late;
  std::int64_t samples;
};

void PrintTo(const GapInSoundCase& c, std::ostream* out) {
  *out << c.name;
}

class GapInSoundTest : public TimekeepingTest,
                       public testing::WithParamInterface<GapInSoundCase> {};

TEST_P(GapInSoundTest, WritesNoZerosInsideTheSoundAndPaysTheGapInTheNextSilence) {
  const GapInSoundCase& c = GetParam();
  nanoseconds at = 0ms;
  nanoseconds nextTick = 10ms;
  const auto listAt = [&](nanoseconds when, std::int64_t samples) {
    for (; nextTick < when; nextTick += 50ms) {
      EXPECT_EQ(tickAt(nextTick), 0) << "zeros inside the sound at " << nextTick.count() << " ns";
    }
    EXPECT_EQ(audioAt(when, samples), 0) << "zeros before the list at " << when.count() << " ns";
  };
  for (int i = 0; i < 25; ++i) {
    listAt(at += 40ms, 640);
  }
  listAt(at += c.late, c.samples);
  for (int i = 0; i < 10; ++i) {
    listAt(at += 40ms, 640);
  }
  // The first tick of the silence writes what the gap left owing, with the silence so far.
  for (; nextTick < at + 200ms; nextTick += 50ms) {
    EXPECT_EQ(tickAt(nextTick), 0);
  }
  tickAt(nextTick);
  EXPECT_LE(position, clockCount());
  EXPECT_GT(position, clockCount() - block);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, GapInSoundTest,
    testing::Values(GapInSoundCase{"ListLateWithTheFramesOfTheWait", 150ms, 2400},
                    GapInSoundCase{"CaptureGap", 190ms, 640},
                    GapInSoundCase{"CaptureGapJustUnderSilenceAfter", 199ms, 640},
                    // Past silenceAfter, but before the tick that would have begun to fill it.
                    GapInSoundCase{"CaptureGapThatNoTickFilled", 205ms, 640}),
    [](const auto& info) { return std::string(info.param.name); });

// The queue's thread held up for 0.4 s, as a busy machine may: the tick that fell due meanwhile
// runs first when the thread runs again, late. Inside a sound the capture's audio of that time
// waits behind it, and the ring hands it over in more than one list (what lies before the ring's
// end first): no zeros may go into the sound. In a silence nothing waits, and the next tick
// writes it all.
class HeldUpQueueTest : public TimekeepingTest, public testing::WithParamInterface<bool> {};

TEST_P(HeldUpQueueTest, TheLateTickLetsWhatWaitedGoFirst) {
  const bool insideSound = GetParam();
  for (int i = 1; i <= 25; ++i) {
    EXPECT_EQ(tickAt(i * 40ms - 30ms), 0);
    EXPECT_EQ(audioAt(i * 40ms, 640), 0);
  }
  EXPECT_EQ(tickAt(1400ms), 0) << "zeros before what waited";
  if (insideSound) {
    EXPECT_EQ(audioAt(1400ms, 2400), 0);
    EXPECT_EQ(audioAt(1400ms, 4000), 0);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(tickAt(1400ms + i * 40ms - 30ms), 0);
      EXPECT_EQ(audioAt(1400ms + i * 40ms, 640), 0);
    }
    EXPECT_EQ(position, clockCount());
  } else {
    // 0.45 s of silence: nine blocks, a tick later than they would have come.
    EXPECT_EQ(tickAt(1450ms), 9 * block);
    EXPECT_EQ(position, clockCount());
  }
}

INSTANTIATE_TEST_SUITE_P(Where, HeldUpQueueTest, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "InsideSound" : "InSilence");
});

// A reader away for 6 s in the middle of a sound: the write it held up returns, the ring's 2 s
// come at once, then the mark for the 4 s the ring could not keep, then live audio. The lost
// time is not made up: the next silence writes its own 0.2 s, not seconds of zeros.
TEST_F(TimekeepingTest, LostAudioIsNotMadeUpAtTheNextSilence) {
  for (int i = 1; i <= 25; ++i) {
    audioAt(i * 40ms, 640);
  }
  moveTo(1040ms);
  audioWrittenUntil(7040ms, 640);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(audioAt(7040ms, 8000), 0);
  }
  constexpr std::int64_t lost = 4 * rate;
  lossAt(7040ms, static_cast<std::size_t>(lost));
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(audioAt(7040ms + i * 40ms, 640), 0);
  }
  // Ticks from 7.49 s: the first due one at 7.69 s.
  std::vector<std::int64_t> ticks;
  for (int i = 0; i < 8; ++i) {
    ticks.push_back(tickAt(7490ms + i * 50ms));
  }
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{0, 0, 0, 0, 4 * block, block, block, block}));
  // Behind the clock by the lost time, less the block that marks it, and within a block of that.
  EXPECT_LE(position, clockCount() - (lost - block));
  EXPECT_GT(position, clockCount() - (lost - block) - block);
}

// A reader away in silence, or a process stopped: the tick after it makes up as much of the
// time as longestSilenceCatchUp allows, at once, and goes on a block a tick from there.
struct AwayCase {
  const char* name;
  nanoseconds away;
  std::int64_t caughtUp;
};

void PrintTo(const AwayCase& c, std::ostream* out) {
  *out << c.name;
}

class AwayInSilenceTest : public TimekeepingTest, public testing::WithParamInterface<AwayCase> {};

TEST_P(AwayInSilenceTest, CatchesUpTwoSecondsAtMost) {
  const AwayCase& c = GetParam();
  nanoseconds at = 10ms;
  for (; at <= 1010ms; at += 50ms) {
    tickAt(at);
  }
  const std::int64_t before = position;
  EXPECT_EQ(tickAt(at + c.away), c.caughtUp);
  const std::int64_t behind = clockCount() - position;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tickAt(at + c.away + i * 50ms), block);
  }
  EXPECT_EQ(clockCount() - position, behind);
  EXPECT_EQ(before, clockCountAt(1010ms) / block * block);
}

INSTANTIATE_TEST_SUITE_P(
    Away, AwayInSilenceTest,
    // From 1.01 s, ticks at 1.06 s + away: all of it made up, 1.05 s; or 2 s of 5.05 s.
    testing::Values(AwayCase{"OneSecond", 1s, 16800}, AwayCase{"FiveSeconds", 5s, 32000}),
    [](const auto& info) { return std::string(info.param.name); });

// Audio that came faster than the clock leaves the stream ahead. The next silence still starts
// with a block at its first due tick, so the reader never waits long, and goes on a block a
// tick: the lead beyond what that allows is not taken back.
TEST_F(TimekeepingTest, AStreamAheadOfTheClockStillGetsABlockAtTheFirstDueTick) {
  for (int i = 1; i <= 100; ++i) {
    audioAt(i * 30ms, 640);
  }
  EXPECT_EQ(position - clockCount(), 16000);
  std::vector<std::int64_t> ticks;
  for (int i = 1; i <= 8; ++i) {
    ticks.push_back(tickAt(3000ms + i * 50ms));
  }
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{0, 0, 0, block, block, block, block, block}));
}

class SilenceChunkTest : public testing::TestWithParam<std::pair<std::int64_t, std::size_t>> {};

// Whole blocks up to the clock's count, in pieces where a block is larger than the storage, or
// nothing at all where the block is not positive.
TEST_P(SilenceChunkTest, DueTicksWriteWholeBlocksOfZerosOrNothingWhenTheBlockIsNotPositive) {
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

// Six blocks every 0.3 s.
INSTANTIATE_TEST_SUITE_P(Rates, SilenceChunkTest,
                         testing::Values(std::pair<std::int64_t, std::size_t>{16000, 4800},
                                         std::pair<std::int64_t, std::size_t>{20, 6},
                                         std::pair<std::int64_t, std::size_t>{19, 0},
                                         std::pair<std::int64_t, std::size_t>{0, 0},
                                         std::pair<std::int64_t, std::size_t>{-20, 0},
                                         std::pair<std::int64_t, std::size_t>{-16000, 0},
                                         // Larger than standard output's buffer.
                                         std::pair<std::int64_t, std::size_t>{700001, 210000}));

TEST(SilenceFillerTest, AHugeChunkNeverMakesTheSinkAllocateWithoutBound) {
  EXPECT_EQ(silenceBlockStorage(INT64_MAX / 20), 16384u);
  EXPECT_EQ(silenceBlockStorage(INT64_MIN / 20), 0u);
  EXPECT_EQ(silenceBlockStorage(800), 800u);
}

// The real timer against the real clock: whole blocks of 800 zeros that keep the clock's count
// from the sink's making, never beyond it, and the sink's end stops them. A loaded two-core
// machine may run the last ticks late, so the count may fall behind by that much; and the
// spacing is judged on most blocks: the first tick writes the silence so far at once, a late
// tick two blocks together, but a timer that fires too seldom or writes in bursts moves the
// median.
TEST(SilenceFillerTest, TheRunningTimerKeepsTheClocksCountInBlocks) {
  constexpr std::int64_t rate = 16000;
  constexpr std::size_t blockBytes = 800 * sizeof(float);
  const auto result = runInChild([] {
    const Settings settings = settingsForRate(rate);
    TimedStdout output(blockBytes);
    // Before the sink, so that the clock's count is never more than this gives.
    const auto made = DispatchClock::now();
    {
      AudioSink sink(settings);
      // The sink was made long enough ago for the first tick to be due.
      std::this_thread::sleep_for(250ms);
      sink.startSilenceFiller();
      std::this_thread::sleep_for(1525ms);
    }
    // The sink is gone and its timer with it: nothing more is written.
    const auto gone = DispatchClock::now();
    output.finish();
    const std::vector<double> spacings = spacingsInMilliseconds(output.arrivals());
    std::fwrite(output.bytes().data(), 1, output.bytes().size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "%lld %.1f %.1f",
                 static_cast<long long>(std::chrono::nanoseconds(gone - made).count()),
                 percentile(spacings, 0.5), percentile(spacings, 0.9));
    _exit(0);
  });
  ASSERT_EQ(result.status, ExitStatus::exitedWith(0)) << result.err;
  EXPECT_EQ(result.out.size() % blockBytes, 0u);
  EXPECT_EQ(result.out.find_first_not_of('\0'), std::string::npos);
  const auto samples = static_cast<std::int64_t>(result.out.size() / sizeof(float));
  long long lifetime = 0;
  double medianSpacing = 0;
  double longSpacing = 0;
  ASSERT_EQ(
      std::sscanf(result.err.c_str(), "%lld %lf %lf", &lifetime, &medianSpacing, &longSpacing), 3)
      << result.err;
  const std::int64_t clock = clockCount(nanoseconds(lifetime), rate);
  EXPECT_LE(samples, clock) << "beyond the clock's count";
  EXPECT_GE(samples, clock - clockCount(300ms, rate)) << "of " << clock << " samples";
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
  const auto result = runInChild([] {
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
  ASSERT_EQ(result.status, ExitStatus::exitedWith(0)) << result.err;
  const int longGaps = std::stoi(result.err);
  ASSERT_EQ(result.out.size() % sizeof(float), 0u) << "a partial sample";
  const std::vector<float> samples = samplesOf(result.out);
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
}  // namespace sysaudio::test
