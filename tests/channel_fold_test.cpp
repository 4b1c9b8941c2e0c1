#include "platform/pipewire/channel_fold.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/pipewire/capture_ports.h"

namespace sysaudio::pipewire {
namespace {

// The planes of one graph cycle, one per input, and a view of them with some left out.
struct Planes {
  std::array<std::vector<float>, captureInputCount> inputs;

  CapturePlanes all() const { return only(0b111111); }
  // The inputs whose bit is set in present; the others are null, as an input nothing feeds.
  CapturePlanes only(unsigned present) const {
    CapturePlanes planes{};
    for (std::size_t i = 0; i < captureInputCount; ++i) {
      planes[i] = (present >> i & 1u) != 0 ? inputs[i].data() : nullptr;
    }
    return planes;
  }
};

TEST(ChannelFoldTest, FoldsEachFrameWithTheServersStereoCoefficientsAndAveragesThePair) {
  // FL FR FC LFE RL RR: one input at a time, then all at once, in consecutive frames.
  Planes planes;
  planes.inputs[0] = {1, 0, 0, 0, 0, 0, 1};
  planes.inputs[1] = {0, 1, 0, 0, 0, 0, 2};
  planes.inputs[2] = {0, 0, 1, 0, 0, 0, 4};
  planes.inputs[3] = {0, 0, 0, 1, 0, 0, 8};
  planes.inputs[4] = {0, 0, 0, 0, 1, 0, 16};
  planes.inputs[5] = {0, 0, 0, 0, 0, 1, 32};
  const float c = 0.70710678f;
  const float lfe = 0.35355339f;
  const std::vector<float> expected = {
      0.5f, 0.5f, c, lfe, c / 2, c / 2, (3 + 8 * c + 16 * lfe + 48 * c) / 2,
  };
  std::vector<float> mono(expected.size() + 1, -99.0f);
  foldToMono(planes.all(), expected.size(), mono.data());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(mono[i], expected[i], 1e-5) << "frame " << i;
  }
  EXPECT_EQ(mono.back(), -99.0f) << "written past the frames";
}

// An input with nothing linked has no plane: it counts as zeros, to the bit, whichever inputs
// are missing; and a stream on the front pair alone comes out as the plain average of its two
// channels, to the bit, as the sink averaged stereo before: (0 + left + right) / 2.
TEST(ChannelFoldTest, AMissingPlaneIsZerosAndTheFrontPairAloneIsItsAverageToTheBit) {
  constexpr std::size_t frames = 203;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> level(-2.0f, 2.0f);
  Planes planes;
  Planes zeros;
  for (std::size_t i = 0; i < captureInputCount; ++i) {
    planes.inputs[i].resize(frames);
    for (float& sample : planes.inputs[i]) {
      sample = level(random);
    }
    zeros.inputs[i].assign(frames, 0.0f);
  }
  // Values whose rounding or sign a careless fold would change.
  const std::vector<float> awkward = {-0.0f,
                                      0.0f,
                                      std::numeric_limits<float>::denorm_min(),
                                      -std::numeric_limits<float>::denorm_min(),
                                      std::numeric_limits<float>::max(),
                                      -std::numeric_limits<float>::infinity(),
                                      1e-38f,
                                      3.0f};
  for (std::size_t j = 0; j < awkward.size(); ++j) {
    for (std::size_t i = 0; i < captureInputCount; ++i) {
      planes.inputs[i][j * captureInputCount + i] = awkward[j];
      planes.inputs[i][j + 100] = awkward[(i + j) % awkward.size()];
    }
  }
  const auto bitsOf = [](const std::vector<float>& samples) {
    std::vector<std::uint32_t> bits;
    for (const float sample : samples) {
      bits.push_back(std::bit_cast<std::uint32_t>(sample));
    }
    return bits;
  };
  for (unsigned present = 0; present < 64; ++present) {
    // The same planes, with the missing ones given as zeros instead.
    Planes filled = planes;
    for (std::size_t i = 0; i < captureInputCount; ++i) {
      if ((present >> i & 1u) == 0) {
        filled.inputs[i] = zeros.inputs[i];
      }
    }
    std::vector<float> withNulls(frames);
    std::vector<float> withZeros(frames);
    foldToMono(planes.only(present), frames, withNulls.data());
    foldToMono(filled.all(), frames, withZeros.data());
    EXPECT_EQ(bitsOf(withNulls), bitsOf(withZeros)) << "inputs present: " << present;
  }
  std::vector<float> average(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    average[j] = (0.0f + planes.inputs[0][j] + planes.inputs[1][j]) / 2.0f;
  }
  std::vector<float> frontPair(frames);
  foldToMono(planes.only(0b000011), frames, frontPair.data());
  EXPECT_EQ(bitsOf(frontPair), bitsOf(average));
}

TEST(ChannelFoldTest, NoFramesWritesNothing) {
  const Planes planes;
  std::array<float, 1> mono{-99.0f};
  foldToMono(planes.all(), 0, mono.data());
  EXPECT_EQ(mono[0], -99.0f);
}

// What PipeWire 0.3.65's converter puts on a stream's output ports for a device of another
// layout, as measured on its null sinks: a model of the server, so that the choice of ports and
// the fold can be checked together against what the same content gives on a stereo device.
using Layout = std::vector<std::string>;
using Frame = std::map<std::string, double>;

const Layout mono{"MONO"};
const Layout stereo{"FL", "FR"};
const Layout surround51{"FL", "FR", "FC", "LFE", "RL", "RR"};
const Layout surround71{"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};

constexpr double minus3dB = 0.70710678;
constexpr double minus9dB = 0.35355339;

double at(const Frame& frame, const std::string& position) {
  const auto found = frame.find(position);
  return found != frame.end() ? found->second : 0.0;
}

// The server's own downmix to a stereo device.
std::pair<double, double> serverStereo(const Layout& source, const Frame& in) {
  if (source == mono) {
    return {at(in, "MONO"), at(in, "MONO")};
  }
  const double shared = minus3dB * at(in, "FC") + minus9dB * at(in, "LFE");
  return {at(in, "FL") + shared + minus3dB * (at(in, "RL") + at(in, "SL")),
          at(in, "FR") + shared + minus3dB * (at(in, "RR") + at(in, "SR"))};
}

Frame serverMix(const Layout& source, const Frame& in, const Layout& device) {
  Frame out;
  if (source == device) {
    return in;
  }
  if (source == mono) {
    for (const std::string& position : device) {
      out[position] = position == "LFE" ? 0.0 : at(in, "MONO");
    }
    return out;
  }
  const auto [left, right] = serverStereo(source, in);
  if (device == mono) {
    out["MONO"] = minus3dB * (left + right);
  } else if (device == stereo) {
    out["FL"] = left;
    out["FR"] = right;
  } else if (source == stereo) {
    // Upmixed: the front pair as it is, the rest made up from it.
    out = {{"FL", left},
           {"FR", right},
           {"FC", minus9dB * (left + right)},
           {"LFE", 0.0},
           {"RL", minus3dB * (left - right)},
           {"RR", minus3dB * (right - left)}};
    if (device == surround71) {
      out["SL"] = minus3dB * left;
      out["SR"] = minus3dB * right;
    }
  } else if (source == surround51 && device == surround71) {
    out = in;
    out["SL"] = at(in, "RL");
    out["SR"] = at(in, "RR");
  } else {
    ADD_FAILURE() << "no model for this pair of layouts";
  }
  return out;
}

// sysaudio's single channel for what the stream's ports carry on the device.
double captured(const Layout& source, const Frame& in, const Layout& device) {
  const Frame ports = serverMix(source, in, device);
  const std::vector<std::vector<CaptureInput>> fed = captureInputsFor(source, device);
  std::array<float, captureInputCount> inputs{};
  for (std::size_t i = 0; i < device.size(); ++i) {
    for (const CaptureInput input : fed[i]) {
      inputs[static_cast<std::size_t>(input)] += static_cast<float>(at(ports, device[i]));
    }
  }
  CapturePlanes planes{};
  for (std::size_t i = 0; i < captureInputCount; ++i) {
    planes[i] = &inputs[i];
  }
  float mono = 0;
  foldToMono(planes, 1, &mono);
  return mono;
}

TEST(ChannelFoldTest, AStreamGivesTheSameLevelOnEveryDeviceAsOnAStereoOne) {
  struct Source {
    const char* name;
    Layout layout;
    std::vector<Frame> frames;
  };
  const std::vector<Source> sources = {
      {"mono", mono, {{{"MONO", 0.5}}, {{"MONO", -0.25}}}},
      {"stereo",
       stereo,
       {{{"FL", 0.5}, {"FR", 0.5}}, {{"FL", 0.5}}, {{"FR", 0.3}}, {{"FL", 0.6}, {"FR", -0.2}}}},
      {"5.1",
       surround51,
       {{{"FL", 0.5}},
        {{"FR", 0.5}},
        {{"FC", 0.5}},
        {{"LFE", 0.5}},
        {{"RL", 0.5}},
        {{"RR", 0.5}},
        {{"FL", 0.1}, {"FR", 0.2}, {"FC", 0.3}, {"LFE", 0.4}, {"RL", 0.5}, {"RR", 0.6}}}},
  };
  const std::vector<std::pair<const char*, Layout>> devices = {
      {"mono", mono}, {"stereo", stereo}, {"5.1", surround51}, {"7.1", surround71}};
  for (const Source& source : sources) {
    for (const Frame& frame : source.frames) {
      const auto [left, right] = serverStereo(source.layout, frame);
      const double onStereo = (left + right) / 2;
      for (const auto& [deviceName, device] : devices) {
        EXPECT_NEAR(captured(source.layout, frame, device), onStereo, 1e-6)
            << source.name << " source on a " << deviceName << " device";
      }
    }
  }
}

}  // namespace
}  // namespace sysaudio::pipewire
