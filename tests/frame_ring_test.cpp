#include "platform/pipewire/frame_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace sysaudio::pipewire {
namespace {

constexpr std::uint32_t graphRate = 48000;

// Frame n holds n * channels + c in channel c, so that any frame out of place, repeated or
// shifted by a channel shows.
std::vector<float> framesFrom(std::size_t first, std::size_t count, std::size_t channels) {
  std::vector<float> samples(count * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(first * channels + i);
  }
  return samples;
}

std::size_t writeFrames(FrameRing& ring, std::size_t first, std::size_t count,
                        std::uint32_t rate = graphRate) {
  const std::vector<float> samples = framesFrom(first, count, ring.channels());
  return ring.write(samples.data(), count, rate);
}

// What the reader gets, in order: frame numbers, -1 - n for a loss of n frames, and, with
// withRates, -1000000 - rate for each mark's rate.
std::vector<long> readAll(FrameRing& ring, bool withRates = false) {
  std::vector<long> seen;
  for (;;) {
    if (const std::optional<RingMark> mark = ring.takeMark()) {
      if (withRates) {
        seen.push_back(-1000000 - static_cast<long>(mark->rate));
      }
      if (mark->lostFrames > 0) {
        seen.push_back(-1 - static_cast<long>(mark->lostFrames));
      }
    }
    const std::span<const float> samples = ring.readable();
    if (samples.empty()) {
      return seen;
    }
    EXPECT_EQ(samples.size() % ring.channels(), 0u);
    for (std::size_t i = 0; i < samples.size(); i += ring.channels()) {
      const auto frame = static_cast<long>(samples[i]) / static_cast<long>(ring.channels());
      for (std::size_t c = 0; c < ring.channels(); ++c) {
        EXPECT_EQ(samples[i + c], static_cast<float>(frame * ring.channels() + c));
      }
      seen.push_back(frame);
    }
    ring.consume(samples.size() / ring.channels());
  }
}

std::vector<long> numbers(long first, long last) {
  std::vector<long> all;
  for (long n = first; n <= last; ++n) {
    all.push_back(n);
  }
  return all;
}

long rateMark(std::uint32_t rate) {
  return -1000000 - static_cast<long>(rate);
}

struct Shape {
  std::size_t capacity;
  std::size_t channels;
};

class FrameRingShapeTest : public testing::TestWithParam<Shape> {};

// Writes and reads of every size, over many passes round the ring: every frame comes out once,
// whole and in order, wherever the ring's end cuts it.
TEST_P(FrameRingShapeTest, FramesComeOutWholeAndInOrderAcrossTheWrap) {
  const auto [capacity, channels] = GetParam();
  FrameRing ring(capacity, channels);
  std::mt19937 random(7);
  std::size_t written = 0;
  std::size_t expected = 0;
  std::size_t cutByTheEnd = 0;
  while (written < capacity * 20 + 3) {
    const std::size_t room = capacity - (written - expected);
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, room)(random);
    ASSERT_EQ(writeFrames(ring, written, count), count);
    written += count;
    // The first frames come after a mark of their rate, and nothing else is marked.
    if (const std::optional<RingMark> mark = ring.takeMark()) {
      EXPECT_EQ(expected, 0u);
      EXPECT_EQ(*mark, (RingMark{0, graphRate}));
    }
    // Read part of what is there, at most to the ring's end.
    const std::span<const float> samples = ring.readable();
    const std::size_t frames = samples.size() / channels;
    cutByTheEnd += frames < written - expected ? 1 : 0;
    const std::size_t take = std::uniform_int_distribution<std::size_t>(0, frames)(random);
    for (std::size_t f = 0; f < take; ++f, ++expected) {
      for (std::size_t c = 0; c < channels; ++c) {
        ASSERT_EQ(samples[f * channels + c], static_cast<float>(expected * channels + c));
      }
    }
    ring.consume(take);
  }
  const std::vector<long> rest = readAll(ring);
  EXPECT_EQ(rest, numbers(static_cast<long>(expected), static_cast<long>(written) - 1));
  EXPECT_EQ(ring.framesLost(), 0u);
  if (capacity > 1) {
    EXPECT_GT(cutByTheEnd, 0u) << "no read was cut short by the ring's end";
  }
}

// Full: what does not fit is lost, not what the ring holds; and it is counted.
TEST_P(FrameRingShapeTest, AFullRingLosesTheNewestFramesAndCountsThem) {
  const auto [capacity, channels] = GetParam();
  FrameRing ring(capacity, channels);
  EXPECT_EQ(writeFrames(ring, 0, capacity + 3), capacity);
  EXPECT_EQ(writeFrames(ring, capacity + 3, 2), 0u);
  EXPECT_EQ(ring.framesLost(), 5u);
  EXPECT_EQ(readAll(ring), numbers(0, static_cast<long>(capacity) - 1));
  // The loss is reported once frames follow it, at its place.
  EXPECT_EQ(writeFrames(ring, 100, 1), 1u);
  EXPECT_EQ(readAll(ring), (std::vector<long>{-6, 100}));
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrameRingShapeTest,
                         testing::Values(Shape{1, 1}, Shape{7, 1}, Shape{7, 2}, Shape{64, 6},
                                         Shape{5, 8}),
                         [](const auto& info) {
                           return std::to_string(info.param.capacity) + "Frames" +
                                  std::to_string(info.param.channels) + "Channels";
                         });

// Losses and reads interleaved: each loss is reported exactly where it happened, with its size,
// a second one while the first still waits for the reader included.
TEST(FrameRingTest, EachLossIsReportedAtItsPlaceWithItsSize) {
  FrameRing ring(4, 1);
  EXPECT_EQ(writeFrames(ring, 0, 4), 4u);
  EXPECT_EQ(writeFrames(ring, 4, 1), 0u);  // lost
  ASSERT_TRUE(ring.takeMark().has_value());
  ring.consume(1);
  EXPECT_EQ(writeFrames(ring, 5, 1), 1u);  // after the loss of 4
  EXPECT_EQ(writeFrames(ring, 6, 1), 0u);  // full again: lost
  ring.consume(1);
  EXPECT_EQ(writeFrames(ring, 7, 1), 1u);  // after the loss of 6, which waits behind that of 4
  EXPECT_EQ(readAll(ring), (std::vector<long>{2, 3, -2, 5, -2, 7}));
  EXPECT_EQ(writeFrames(ring, 8, 2), 2u);
  EXPECT_EQ(readAll(ring), (std::vector<long>{8, 9}));
  EXPECT_EQ(ring.framesLost(), 2u);
}

// The graph's rate changes: the reader meets each new rate exactly where its frames begin, and
// never reads frames of two rates at once.
TEST(FrameRingTest, EachRateIsMarkedWhereItsFramesBegin) {
  FrameRing ring(16, 1);
  EXPECT_EQ(writeFrames(ring, 0, 3, 48000), 3u);
  EXPECT_EQ(writeFrames(ring, 3, 2, 44100), 2u);
  EXPECT_EQ(writeFrames(ring, 5, 2, 44100), 2u);
  EXPECT_EQ(writeFrames(ring, 7, 1, 96000), 1u);
  ASSERT_TRUE(ring.takeMark().has_value());
  EXPECT_EQ(ring.readable().size(), 3u) << "read past a change of rate";
  EXPECT_EQ(readAll(ring, true),
            (std::vector<long>{0, 1, 2, rateMark(44100), 3, 4, 5, 6, rateMark(96000), 7}));
}

// Frames lost at one rate and reported before frames of another are counted at the new rate, so
// that the reader knows how long the loss lasted.
TEST(FrameRingTest, ALossBeforeANewRateIsCountedAtTheNewRate) {
  FrameRing ring(480, 1);
  EXPECT_EQ(writeFrames(ring, 0, 480, 48000), 480u);
  EXPECT_EQ(writeFrames(ring, 480, 481, 48000), 0u);  // 10 ms and a frame lost
  EXPECT_EQ(readAll(ring).size(), 480u);
  EXPECT_EQ(writeFrames(ring, 961, 2, 96000), 2u);
  EXPECT_EQ(readAll(ring, true), (std::vector<long>{rateMark(96000), -1 - 962, 961, 962}));
}

// A reader that takes no mark: once every slot holds one, the frames of a further change of rate
// are lost rather than read at the wrong rate, and reported once a slot is free again.
TEST(FrameRingTest, WithEveryMarkWaitingTheFramesOfANewRateAreLost) {
  FrameRing ring(64, 1);
  std::size_t next = 0;
  std::vector<long> expected;
  for (std::size_t change = 0; change < FrameRing::markSlots; ++change) {
    const auto rate = static_cast<std::uint32_t>(8000 + change);
    EXPECT_EQ(writeFrames(ring, next, 1, rate), 1u);
    expected.push_back(rateMark(rate));
    expected.push_back(static_cast<long>(next++));
  }
  EXPECT_EQ(writeFrames(ring, next++, 3, 9000), 0u);
  next += 2;
  EXPECT_EQ(ring.framesLost(), 3u);
  EXPECT_EQ(readAll(ring, true), expected);
  EXPECT_EQ(writeFrames(ring, next, 1, 9000), 1u);
  EXPECT_EQ(readAll(ring, true), (std::vector<long>{rateMark(9000), -4, static_cast<long>(next)}));
}

TEST(FrameRingTest, NothingIsReadableOrLostInAnEmptyRing) {
  FrameRing ring(16, 2);
  EXPECT_TRUE(ring.readable().empty());
  EXPECT_FALSE(ring.takeMark().has_value());
  EXPECT_EQ(ring.write(nullptr, 0, graphRate), 0u);
  EXPECT_FALSE(ring.takeMark().has_value());
  EXPECT_EQ(ring.framesLost(), 0u);
}

// A writer and a reader on two threads, the reader at times far too slow: every frame written
// either comes out in order, at the rate it was written at, or is accounted for by a loss
// reported at its place. With changingRates the rate changes every 3000 frames; a loss that
// spans a change is then counted at the new rate, so only its place is checked, not its size.
struct ThreadsCase {
  std::size_t channels;
  bool changingRates;
};

class FrameRingThreadsTest : public testing::TestWithParam<ThreadsCase> {};

std::uint32_t rateOfFrame(std::size_t frame, bool changingRates) {
  return changingRates && (frame / 3000) % 2 == 1 ? 44100 : graphRate;
}

TEST_P(FrameRingThreadsTest, EveryFrameArrivesInOrderOrIsReportedLost) {
  const auto [channels, changingRates] = GetParam();
  constexpr std::size_t total = 400000;
  FrameRing ring(1000, channels);
  std::atomic<bool> done{false};
  std::thread writer([&, channels = channels, changingRates = changingRates] {
    std::mt19937 random(11);
    const std::vector<float> samples = framesFrom(0, total, channels);
    for (std::size_t next = 0; next < total;) {
      std::size_t count =
          std::min(total - next, std::uniform_int_distribution<std::size_t>(1, 300)(random));
      // One rate a write, as one graph cycle has.
      count = std::min(count, 3000 - next % 3000);
      ring.write(samples.data() + next * channels, count, rateOfFrame(next, changingRates));
      next += count;
      if (count % 7 == 0) {
        std::this_thread::yield();
      }
    }
    done = true;
  });

  std::mt19937 random(13);
  std::size_t expected = 0;
  std::size_t lostSeen = 0;
  std::uint32_t rate = 0;
  std::size_t lossMarked = 0;
  bool wrong = false;
  for (;;) {
    // Read before looking: once the writer is done, an empty ring stays empty.
    const bool writerDone = done.load();
    const std::optional<RingMark> mark = ring.takeMark();
    if (mark) {
      rate = mark->rate;
      lostSeen += mark->lostFrames;
      lossMarked = mark->lostFrames;
    }
    const std::span<const float> samples = ring.readable();
    if (samples.empty()) {
      if (writerDone && !mark) {
        break;
      }
      continue;
    }
    const std::size_t frames = samples.size() / channels;
    const auto first = static_cast<std::size_t>(samples[0]) / channels;
    ASSERT_TRUE(first == expected || (lossMarked > 0 && first > expected))
        << "frame " << first << " where " << expected << " was due, with no loss reported";
    if (!changingRates) {
      ASSERT_EQ(first, expected + lossMarked) << "a loss of the wrong size";
    }
    expected = first;
    lossMarked = 0;
    for (std::size_t f = 0; f < frames && !wrong; ++f, ++expected) {
      for (std::size_t c = 0; c < channels; ++c) {
        wrong = wrong || samples[f * channels + c] != static_cast<float>(expected * channels + c);
      }
      wrong = wrong || rate != rateOfFrame(expected, changingRates);
    }
    ASSERT_FALSE(wrong) << "frame " << expected << " out of place or at the wrong rate";
    ring.consume(frames);
    // Now and then a slow reader, so that the ring fills and frames are lost.
    if (std::uniform_int_distribution<int>(0, 50)(random) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  writer.join();
  EXPECT_GT(ring.framesLost(), 0u) << "the reader never fell behind; nothing was tested";
  if (!changingRates) {
    // A loss after the last frames read is never reported, having no frames after it.
    EXPECT_EQ(expected + (ring.framesLost() - lostSeen), total);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRingThreadsTest,
                         testing::Values(ThreadsCase{1, false}, ThreadsCase{2, false},
                                         ThreadsCase{6, false}, ThreadsCase{1, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.channels) + "Channels" +
                                  (info.param.changingRates ? "ChangingRates" : "");
                         });

}  // namespace
}  // namespace sysaudio::pipewire
