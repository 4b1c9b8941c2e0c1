#include "rate_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace sysaudio {
namespace {

constexpr double pi = std::numbers::pi;

// A sine of amplitude 0.5 whose phase runs on in time, sampled a graph cycle at a time at
// whatever rate the graph runs at: as a steady tone reaches the capture across changes of rate.
class Tone {
 public:
  explicit Tone(double frequency) : frequency_(frequency) {}

  std::vector<float> cycle(std::size_t frames, double rate) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      samples[i] = static_cast<float>(
          0.5 * std::sin(2 * pi * frequency_ * (time_ + static_cast<double>(i) / rate)));
    }
    time_ += static_cast<double>(frames) / rate;
    return samples;
  }
  double time() const { return time_; }

 private:
  double frequency_;
  double time_ = 0;
};

// Everything the conversion hands out.
void collect(RateConversion& conversion, std::vector<float>& output) {
  for (std::span<const float> piece = conversion.next(); !piece.empty();
       piece = conversion.next()) {
    output.insert(output.end(), piece.begin(), piece.end());
  }
}

// The least-squares sine of frequency over samples[from, from + length) at rate, in the
// samples' own numbering: cosine and sine weights.
struct Fit {
  double c = 0;
  double s = 0;
  double amplitude() const { return std::hypot(c, s); }
  double at(double frequency, double rate, std::size_t i) const {
    const double angle = 2 * pi * frequency * static_cast<double>(i) / rate;
    return c * std::cos(angle) + s * std::sin(angle);
  }
};

Fit fitTone(std::span<const float> samples, double frequency, double rate, std::size_t from,
            std::size_t length) {
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (std::size_t i = from; i < from + length; ++i) {
    const double angle = 2 * pi * frequency * static_cast<double>(i) / rate;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    cc += c * c, ss += s * s, cs += c * s, yc += samples[i] * c, ys += samples[i] * s;
  }
  const double determinant = cc * ss - cs * cs;
  return {(yc * ss - ys * cs) / determinant, (ys * cc - yc * cs) / determinant};
}

double decibels(double ratio) {
  return 20 * std::log10(ratio);
}

// Every whole rate: a steady tone inside the pass band, played for a while at the graph's rate
// (whatever rate a client forced the graph to),
// comes out at the requested rate at its level (to 0.1 dB), and once the audio stops and what
// the resampler holds is drained, exactly time x rate frames of it. Before the drain, no more
// than the resampler's hold is missing.
struct WholeCase {
  std::int64_t output;
  double graph;
  double seconds;
};

void PrintTo(const WholeCase& c, std::ostream* out) {
  *out << c.graph << " -> " << c.output;
}

class RateConversionWholeTest : public testing::TestWithParam<WholeCase> {};

TEST_P(RateConversionWholeTest, ATonePassesAtItsLevelAndTheFramesKeepTime) {
  const auto [outputRate, graphRate, seconds] = GetParam();
  const double frequency =
      std::min(1000.0, 0.2 * std::min(static_cast<double>(outputRate), graphRate));
  RateConversion conversion(outputRate);
  Tone tone(frequency);
  std::vector<float> output;
  const auto cycleFrames = static_cast<std::size_t>(graphRate * 1024 / 48000);
  const auto total = static_cast<std::size_t>(seconds * graphRate);
  for (std::size_t fed = 0; fed < total; fed += cycleFrames) {
    const std::vector<float> cycle = tone.cycle(std::min(cycleFrames, total - fed), graphRate);
    conversion.feed(cycle, static_cast<std::int64_t>(graphRate));
    collect(conversion, output);
  }
  const double expected = seconds * static_cast<double>(outputRate);
  const double held = expected - static_cast<double>(output.size());
  EXPECT_GE(held, 0) << "frames out before their time";
  // The filter works at the lower of the two rates: 120 of its frames.
  const double filterFrames = 120 * std::max(1.0, static_cast<double>(outputRate) / graphRate);
  EXPECT_LE(held, std::max(filterFrames, 0.001 * expected))
      << "more held back than the filter's delay";
  conversion.finish();
  collect(conversion, output);
  EXPECT_NEAR(static_cast<double>(output.size()), expected, 1.0);

  // The level away from both ends, where the filter has settled.
  const std::size_t edge = std::max<std::size_t>(static_cast<std::size_t>(outputRate / 10), 150);
  ASSERT_GT(output.size(), 3 * edge);
  const Fit fit =
      fitTone(output, frequency, static_cast<double>(outputRate), edge, output.size() - 2 * edge);
  EXPECT_NEAR(decibels(fit.amplitude() / 0.5), 0.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateConversionWholeTest,
                         testing::Values(WholeCase{1, 48000, 600}, WholeCase{1, 44100, 600},
                                         WholeCase{100, 48000, 20}, WholeCase{8000, 48000, 10},
                                         WholeCase{11025, 48000, 10}, WholeCase{16000, 48000, 10},
                                         WholeCase{16000, 44100, 10}, WholeCase{44100, 48000, 10},
                                         WholeCase{48000, 44100, 10}, WholeCase{96000, 48000, 10},
                                         WholeCase{192000, 48000, 10}, WholeCase{384000, 48000, 10},
                                         WholeCase{16000, 8000, 10}, WholeCase{16000, 192000, 10},
                                         // A graph forced to a low rate: libsoxr alone
                                         // crashes on the first three.
                                         WholeCase{384000, 2000, 10}, WholeCase{192000, 2000, 10},
                                         WholeCase{384000, 4000, 10}, WholeCase{44100, 1000, 10}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.graph)) + "To" +
                                  std::to_string(info.param.output);
                         });

// Frames at the requested rate are written as they are: not copied, not changed.
TEST(RateConversionTest, FramesAtTheOutputRatePassWithoutACopy) {
  RateConversion conversion(48000);
  const std::vector<float> frames = Tone(1000).cycle(1024, 48000);
  conversion.feed(frames, 48000);
  const std::span<const float> piece = conversion.next();
  EXPECT_EQ(piece.data(), frames.data());
  EXPECT_EQ(piece.size(), frames.size());
  EXPECT_TRUE(conversion.next().empty());
}

// What a change of the graph's rate leaves in a steady tone, around the change.
struct Change {
  double transientDb = 0;  // the largest deviation from the tone, dB re its amplitude
  double lowestRmsDb = 0;  // the lowest 1 ms RMS, dB re the tone's
  double shiftFrames = 0;  // how far the tone after the change is shifted, output frames
  double framesOff = 0;    // frames out minus time x rate, once drained
};

Change changeRate(double before, double after, std::int64_t outputRate) {
  constexpr double frequency = 1000;
  const auto out = static_cast<double>(outputRate);
  RateConversion conversion(outputRate);
  Tone tone(frequency);
  std::vector<float> output;
  double changeTime = 0;
  for (double rate = before; tone.time() < 2.0;) {
    if (rate == before && tone.time() >= 1.0) {
      rate = after;
      changeTime = tone.time();
    }
    const std::vector<float> cycle =
        tone.cycle(static_cast<std::size_t>(1024 * rate / 48000), rate);
    conversion.feed(cycle, static_cast<std::int64_t>(rate));
    collect(conversion, output);
  }
  conversion.finish();
  collect(conversion, output);

  Change change;
  change.framesOff = static_cast<double>(output.size()) - tone.time() * out;
  // The tone is fitted on a quarter second either side, away from the change; the deviation is
  // taken within 20 ms of it, each side against its own fit.
  const auto at = static_cast<std::size_t>(std::llround(changeTime * out));
  const auto quarter = static_cast<std::size_t>(out / 4);
  const auto tenth = static_cast<std::size_t>(out / 10);
  const Fit early = fitTone(output, frequency, out, at - tenth - quarter, quarter);
  const Fit late = fitTone(output, frequency, out, at + tenth, quarter);
  const auto around = static_cast<std::size_t>(out / 50);
  double deviation = 0;
  for (std::size_t i = at - around; i < at + around; ++i) {
    const Fit& fit = i < at ? early : late;
    deviation = std::max(deviation, std::abs(output[i] - fit.at(frequency, out, i)));
  }
  double lowest = 1e9;
  const auto window = std::max<std::size_t>(static_cast<std::size_t>(out / 1000), 4);
  for (std::size_t i = at - around; i + window < at + around; ++i) {
    double sum = 0;
    for (std::size_t j = i; j < i + window; ++j) {
      sum += static_cast<double>(output[j]) * output[j];
    }
    lowest = std::min(lowest, std::sqrt(sum / static_cast<double>(window)));
  }
  change.transientDb = decibels(std::max(deviation, 1e-12) / 0.5);
  change.lowestRmsDb = decibels(lowest / (0.5 / std::sqrt(2.0)));
  const double shift =
      std::remainder(std::atan2(late.s, late.c) - std::atan2(early.s, early.c), 2 * pi);
  change.shiftFrames = shift / (2 * pi * frequency / out);
  return change;
}

// The graph's rate changes in the middle of a steady tone: no gap, no dip, and between two
// resampled rates no step. Each side is what its own filter makes of the tone, added where they
// overlap, and the new side as late as the old, so what is left is the rounding of the new
// side's start to its own input frames (half a frame at most: at 1 kHz and 44.1 kHz, -23 dB at
// the very worst). A flush of the old resampler and a new one started from silence leaves a
// transient of -4 to -12 dB (a click) instead. To or from frames that pass as they are, nothing
// can be added onto them: the old side ends where its input did and the new one follows, a
// frame early or late at most. In every case the count stays time x rate, to within the
// filters' own delays.
struct ChangeCase {
  double before;
  double after;
  std::int64_t output;
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
  *out << c.before << " -> " << c.after << " into " << c.output;
}

class RateConversionChangeTest : public testing::TestWithParam<ChangeCase> {};

TEST_P(RateConversionChangeTest, AChangeOfRateInASteadyToneLeavesNoGapNoDipAndNoClick) {
  const auto [before, after, output] = GetParam();
  const Change change = changeRate(before, after, output);
  const bool passThrough =
      before == static_cast<double>(output) || after == static_cast<double>(output);
  EXPECT_GT(change.lowestRmsDb, -1.0) << "a dip";
  // Within the rounding and the filters' own delays, which are a frame or two.
  EXPECT_NEAR(change.framesOff, 0.0, 2.0);
  if (passThrough) {
    EXPECT_LE(std::abs(change.shiftFrames), 1.05) << "the tone moved";
    return;
  }
  EXPECT_LT(change.transientDb, -20.0) << "a click";
  // Half an input frame at the slower of the two rates, in output frames.
  const double rounding = 0.5 * static_cast<double>(output) / std::min(before, after);
  EXPECT_LE(std::abs(change.shiftFrames), rounding + 0.05) << "the tone moved";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RateConversionChangeTest,
    testing::Values(ChangeCase{48000, 44100, 16000}, ChangeCase{44100, 48000, 16000},
                    ChangeCase{48000, 96000, 16000}, ChangeCase{48000, 16000, 16000},
                    ChangeCase{16000, 48000, 16000}, ChangeCase{48000, 44100, 48000},
                    ChangeCase{44100, 48000, 44100}),
    [](const auto& info) {
      return std::to_string(static_cast<int>(info.param.before)) + "To" +
             std::to_string(static_cast<int>(info.param.after)) + "Into" +
             std::to_string(info.param.output);
    });

// Where audio went missing, what the resampler holds comes out first, and the frames after the
// loss start afresh: none of the audio before the loss is lost or repeated.
TEST(RateConversionTest, AFinishHandsOverWhatIsHeldAndTheNextFramesStartAfresh) {
  RateConversion conversion(16000);
  Tone tone(1000);
  std::vector<float> output;
  for (int i = 0; i < 47; ++i) {
    const std::vector<float> cycle = tone.cycle(1024, 48000);
    conversion.feed(cycle, 48000);
    collect(conversion, output);
  }
  const std::size_t beforeFinish = output.size();
  conversion.finish();
  collect(conversion, output);
  EXPECT_GT(output.size(), beforeFinish);
  EXPECT_NEAR(static_cast<double>(output.size()), tone.time() * 16000, 1.0);
  // A second finish, with nothing held, hands out nothing.
  conversion.finish();
  EXPECT_TRUE(conversion.next().empty());
  for (int i = 0; i < 47; ++i) {
    const std::vector<float> cycle = tone.cycle(1024, 48000);
    conversion.feed(cycle, 48000);
    collect(conversion, output);
  }
  conversion.finish();
  collect(conversion, output);
  EXPECT_NEAR(static_cast<double>(output.size()), tone.time() * 16000, 2.0);
}

}  // namespace
}  // namespace sysaudio
