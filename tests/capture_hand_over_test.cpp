#include "platform/pipewire/capture_hand_over.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace sysaudio::pipewire {
namespace {

// A loss the output was told of: where in the samples received, how many frames, at what rate.
struct Loss {
  std::size_t atSample = 0;
  std::size_t frames = 0;
  std::int64_t rate = 0;
  bool operator==(const Loss&) const = default;
};

// What the output has received: its buffers' sizes in frames and rates, the samples, and the
// losses it was told of.
struct Received {
  std::vector<std::size_t> pieces;
  std::vector<std::int64_t> rates;
  std::vector<float> samples;
  std::vector<Loss> losses;

  // The frames received at each rate, in the order the rates came.
  std::vector<std::pair<std::int64_t, std::size_t>> framesByRate() const {
    std::vector<std::pair<std::int64_t, std::size_t>> runs;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (runs.empty() || runs.back().first != rates[i]) {
        runs.emplace_back(rates[i], 0);
      }
      runs.back().second += pieces[i];
    }
    return runs;
  }
};

// Keeps every buffer it is given, on the queue.
class RecordingOutput final : public CaptureOutput {
 public:
  explicit RecordingOutput(SerialQueue& queue) : queue_(queue) {}

  void captureDidOutputAudio(AudioBufferList list, std::int64_t frameRate) override {
    EXPECT_TRUE(queue_.isCurrent());
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].numberChannels, 1u);
    received.pieces.push_back(list[0].dataByteSize / sizeof(float));
    received.rates.push_back(frameRate);
    received.samples.insert(received.samples.end(), list[0].data,
                            list[0].data + list[0].dataByteSize / sizeof(float));
  }
  void captureDidLoseAudio(std::size_t frames, std::int64_t frameRate) override {
    EXPECT_TRUE(queue_.isCurrent());
    received.losses.push_back({received.samples.size(), frames, frameRate});
  }

  Received received;  // touched only on the queue

 private:
  SerialQueue& queue_;
};

std::vector<float> counting(std::size_t first, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(first + i);
  }
  return samples;
}

// A cycle whose front pair both carry the given samples: its fold is the samples themselves.
CapturePlanes frontPair(const float* samples) {
  CapturePlanes planes{};
  planes[static_cast<std::size_t>(CaptureInput::frontLeft)] = samples;
  planes[static_cast<std::size_t>(CaptureInput::frontRight)] = samples;
  return planes;
}

class CaptureHandOverTest : public testing::Test {
 protected:
  CaptureHandOverTest() : output(queue) {}

  std::unique_ptr<CaptureHandOver> handOver(std::size_t ring = ringFrames()) {
    return std::make_unique<CaptureHandOver>(ring, output, queue);
  }
  // What the output has received once the queue has caught up, copied on the queue.
  Received received() {
    Received copy;
    queue.sync([&] { copy = output.received; });
    return copy;
  }
  // How many frames the output has received once it has at least wanted, or 0 when it has not
  // within the time given.
  std::size_t waitForFrames(std::size_t wanted, std::chrono::milliseconds within) {
    const auto deadline = DispatchClock::now() + within;
    while (DispatchClock::now() < deadline) {
      if (const std::size_t got = received().samples.size(); got >= wanted) {
        return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  // Holds the queue, from the moment this returns until the returned promise is set, as a
  // reader that stalls holds it.
  std::promise<void> holdQueue() {
    std::promise<void> release;
    std::promise<void> held;
    queue.async([released = release.get_future().share(), &held] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    return release;
  }

  SerialQueue queue{"test.queue"};
  RecordingOutput output;
};

// Each cycle's planes come out folded to mono, tagged with the graph's rate; a cycle longer than
// a port's buffer is read only as far as the buffer goes.
TEST_F(CaptureHandOverTest, HandsOverEachCycleFoldedToMonoAtItsRate) {
  const auto taker = handOver();
  std::vector<float> left = counting(0, 64);
  std::vector<float> right = counting(100, 64);
  CapturePlanes planes{};
  planes[static_cast<std::size_t>(CaptureInput::frontLeft)] = left.data();
  planes[static_cast<std::size_t>(CaptureInput::frontRight)] = right.data();
  taker->take(planes, 64, 48000);
  std::vector<float> expected(64);
  for (std::size_t j = 0; j < 64; ++j) {
    expected[j] = (0.0f + left[j] + right[j]) / 2.0f;
  }
  EXPECT_EQ(received().samples, expected);
  EXPECT_EQ(received().framesByRate(),
            (std::vector<std::pair<std::int64_t, std::size_t>>{{48000, 64}}));

  // Exactly a port buffer's worth of memory: reading further would leave it.
  const std::vector<float> full(largestCycleFrames, 0.25f);
  taker->take(frontPair(full.data()), largestCycleFrames + 512, 48000);
  EXPECT_EQ(waitForFrames(64 + largestCycleFrames, std::chrono::seconds(5)),
            64 + largestCycleFrames);

  // Nothing at all: no frames, or no rate.
  taker->take(frontPair(full.data()), 0, 48000);
  taker->take(frontPair(full.data()), 64, 0);
  std::this_thread::sleep_for(leftoversDelay(largestCycleFrames, 48000) * 2);
  EXPECT_EQ(received().samples.size(), 64 + largestCycleFrames);
  EXPECT_TRUE(received().losses.empty());
}

// Another client forces the graph to another rate: every frame comes through, each piece at the
// rate its frames were taken at.
TEST_F(CaptureHandOverTest, FramesOfEachRateArriveTaggedWithIt) {
  const auto taker = handOver();
  const std::vector<float> samples = counting(0, 9 * 1024);
  std::size_t taken = 0;
  const auto cycle = [&](std::size_t frames, std::uint32_t rate) {
    taker->take(frontPair(samples.data() + taken), frames, rate);
    taken += frames;
  };
  std::promise<void> release = holdQueue();
  cycle(1024, 48000);
  cycle(1024, 48000);
  cycle(941, 44100);
  cycle(941, 44100);
  cycle(2048, 96000);
  release.set_value();
  const Received got = received();
  EXPECT_EQ(got.samples, counting(0, taken));
  EXPECT_EQ(got.framesByRate(), (std::vector<std::pair<std::int64_t, std::size_t>>{
                                    {48000, 2048}, {44100, 1882}, {96000, 2048}}));
}

// A reader that stalls: the ring holds its frames whatever the cycles' size, and hands them all
// over, in order, once the reader is back; frames beyond it are lost, and the output learns how
// many, at what rate, at the place where they went, before the audio that followed. The ring is
// sized in frames: a graph forced to twice the usual rate fills it in half the time.
struct StallCase {
  const char* name;
  std::size_t cycleFrames;
  std::uint32_t rate;
  std::size_t lostFrames;
};

class CaptureHandOverStallTest : public CaptureHandOverTest,
                                 public testing::WithParamInterface<StallCase> {};

TEST_P(CaptureHandOverStallTest, TheRingHoldsItsFramesThenMarksTheLoss) {
  const StallCase& stall = GetParam();
  constexpr std::size_t ring = 16000;
  const auto taker = handOver(ring);
  const std::size_t total = ring + stall.lostFrames;
  const std::vector<float> samples = counting(0, total + 100);

  std::promise<void> release = holdQueue();
  for (std::size_t frame = 0; frame < total; frame += stall.cycleFrames) {
    const std::size_t frames = std::min(stall.cycleFrames, total - frame);
    taker->take(frontPair(samples.data() + frame), frames, stall.rate);
  }
  EXPECT_EQ(taker->framesLost(), stall.lostFrames);
  release.set_value();
  const Received afterStall = received();
  EXPECT_TRUE(afterStall.samples == counting(0, ring))
      << "the stalled reader did not get the first " << ring << " frames whole and in order";
  for (const std::size_t piece : afterStall.pieces) {
    EXPECT_LE(piece, 8192u);
  }

  // The reader is back: what comes next follows the loss.
  taker->take(frontPair(samples.data() + total), 100, stall.rate);
  std::vector<float> expected = counting(0, ring);
  const std::vector<float> after = counting(total, 100);
  expected.insert(expected.end(), after.begin(), after.end());
  waitForFrames(expected.size(), std::chrono::seconds(5));
  const Received all = received();
  EXPECT_TRUE(all.samples == expected) << "expected the next cycle right after the held frames";
  const std::vector<Loss> losses = stall.lostFrames > 0
                                       ? std::vector<Loss>{{ring, stall.lostFrames, stall.rate}}
                                       : std::vector<Loss>{};
  EXPECT_EQ(all.losses, losses);
}

INSTANTIATE_TEST_SUITE_P(Stalls, CaptureHandOverStallTest,
                         testing::Values(StallCase{"NothingLost", 1024, 48000, 0},
                                         StallCase{"LessThanABlockLost", 341, 48000, 150},
                                         StallCase{"SecondsLost", 2731, 48000, 40000},
                                         StallCase{"AForcedFastGraph", 8192, 192000, 30000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The budget the README states: two seconds at the usual graph rate.
TEST(CaptureHandOverRingTest, HoldsTwoSecondsAtTheUsualGraphRate) {
  EXPECT_EQ(ringFrames(), 2u * 48000);
}

// Cycles of less than the wake interval: the first after a pause comes at once, the next ones
// wait until together they fill the interval, and what is left when no cycle follows comes by
// the timer.
TEST_F(CaptureHandOverTest, SmallCyclesWakeTheQueueOncePerIntervalAndNothingIsLeftBehind) {
  constexpr std::uint32_t rate = 16000;
  const std::size_t interval = static_cast<std::size_t>(rate) * wakeInterval.count() / 1000;
  const std::size_t small = interval * 2 / 5;  // 64 frames: a 4 ms graph cycle
  const auto taker = handOver();
  const std::vector<float> samples = counting(0, 20 * small);
  std::size_t taken = 0;
  const auto takeOne = [&] {
    taker->take(frontPair(samples.data() + taken), small, rate);
    taken += small;
  };

  // Whether the timer, set by the last wake-up (which ended before since), cannot have run yet:
  // only then does a cycle's not being there show that it waited.
  const auto timerNotDue = [&](DispatchClock::time_point since) {
    return DispatchClock::now() - since < leftoversDelay(small, rate);
  };

  takeOne();
  EXPECT_EQ(received().samples.size(), small) << "the first cycle after a pause waited";
  auto woken = DispatchClock::now();
  takeOne();
  takeOne();
  if (const std::size_t got = received().samples.size(); timerNotDue(woken)) {
    EXPECT_EQ(got, small) << "less than the interval woke the queue";
  }
  takeOne();  // now more than the interval waits
  EXPECT_EQ(received().samples, counting(0, 4 * small));

  woken = DispatchClock::now();
  takeOne();
  if (const std::size_t got = received().samples.size(); timerNotDue(woken)) {
    EXPECT_EQ(got, 4 * small);
  }
  // No cycle follows: the timer hands it over, soon (a loaded machine may take a while).
  EXPECT_EQ(waitForFrames(5 * small, std::chrono::seconds(5)), 5 * small)
      << "the last cycle was left behind";
  EXPECT_EQ(received().samples, counting(0, 5 * small));
  // Once handed over that way, the next cycle is the first after a pause.
  takeOne();
  EXPECT_EQ(received().samples, counting(0, 6 * small));
}

// Cycles longer than the interval wake the queue every second one: the first after a pause at
// once, then each second one, and the last, odd one by the timer.
TEST_F(CaptureHandOverTest, LargeCyclesWakeTheQueueEverySecondCycle) {
  constexpr std::uint32_t rate = 48000;
  constexpr std::size_t cycle = 2048;  // 43 ms
  static_assert(cyclesPerWake == 2);
  const auto taker = handOver();
  const std::vector<float> samples = counting(0, 8 * cycle);
  std::size_t taken = 0;
  const auto takeOne = [&] {
    taker->take(frontPair(samples.data() + taken), cycle, rate);
    taken += cycle;
  };
  const auto timerNotDue = [&](DispatchClock::time_point since) {
    return DispatchClock::now() - since < leftoversDelay(cycle, rate);
  };

  takeOne();
  EXPECT_EQ(received().samples.size(), cycle) << "the first cycle after a pause waited";
  const auto woken = DispatchClock::now();
  takeOne();
  if (const std::size_t got = received().samples.size(); timerNotDue(woken)) {
    EXPECT_EQ(got, cycle) << "the second cycle woke the queue on its own";
  }
  takeOne();
  EXPECT_EQ(received().samples, counting(0, 3 * cycle)) << "two cycles waited for a third";
  takeOne();
  EXPECT_EQ(waitForFrames(4 * cycle, std::chrono::seconds(5)), 4 * cycle)
      << "the last cycle was left behind";
  EXPECT_EQ(received().samples, counting(0, 4 * cycle));
}

TEST_F(CaptureHandOverTest, NothingIsDeliveredOnceItIsGone) {
  auto taker = handOver();
  const std::vector<float> samples = counting(0, 8);
  std::promise<void> release = holdQueue();
  taker->take(frontPair(samples.data()), 8, 48000);
  std::thread later([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  taker.reset();
  later.join();
  EXPECT_TRUE(received().samples.empty());
}

}  // namespace
}  // namespace sysaudio::pipewire
