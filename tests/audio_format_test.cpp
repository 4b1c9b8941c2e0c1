/*
 * Checks how a system stream description is judged readable or turned into a message ending with
 * the reason, and how stored samples convert to floats. pcm fills in descriptions the way the
 * system does. formatOf builds a mono description for each encoding in either byte order and
 * expects it to be readable. converted runs convertToFloat into a buffer sized to the byte count,
 * then trims that buffer to the count returned. Expected byte orders are worked out from this
 * machine's endianness, so the same cases hold on a big-endian or a little-endian machine.
 */
#include "platform/screencapturekit/audio_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace sysaudio::screencapturekit {
namespace {

constexpr std::uint32_t floatFlags = audioFormatFlagIsFloat | audioFormatFlagIsPacked;
constexpr std::uint32_t integerFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;
constexpr std::uint32_t nonInterleaved = audioFormatFlagIsNonInterleaved;
// Decides which flag value means "this machine's order" in formatOf and in the big-endian cases
// below.
constexpr bool littleEndianMachine = std::endian::native == std::endian::little;

// A linear PCM description as the system fills one in.
StreamDescription pcm(double rate, std::uint32_t flags, std::uint32_t channels, std::uint32_t bits,
                      std::uint32_t bytesPerFrame) {
  // Fields in order: rate, format, flags, frames per packet (1, as linear PCM has), bytes per
  // frame, channels, bits; the aac description below puts 1024 in the same fourth place.
  return {rate, audioFormatLinearPCM, flags, 1, bytesPerFrame, channels, bits};
}

std::string message(const std::string& reason) {
  // Every rejection shares this prefix, so the cases below give only the reason.
  return std::string(unreadableFormatMessage) + reason;
}

TEST(AudioFormatTest, LinearPCMThatMapsOntoFloatsIsRead) {
  struct Case {
    const char* name;
    StreamDescription description;
    SampleLayout layout;
    bool readsAsIs;
  };
  using enum SampleEncoding;
  // Layouts read as encoding, a byte-order field, interleaved, channels, rate; the byte-order
  // field is true exactly when big-endian storage differs from this machine's order. Only float32
  // in native order reads as is. For one buffer a channel, bytes per frame count a single sample,
  // so 2 channels of 32 bits give 4, not 8.
  const Case cases[] = {
      {"32-bit float, interleaved stereo",
       pcm(48000, floatFlags, 2, 32, 8),
       {float32, false, true, 2, 48000},
       true},
      {"32-bit float, one buffer a channel",
       pcm(48000, floatFlags | nonInterleaved, 2, 32, 4),
       {float32, false, false, 2, 48000},
       true},
      {"32-bit float, mono, another rate",
       pcm(16000, floatFlags, 1, 32, 4),
       {float32, false, true, 1, 16000},
       true},
      {"packed by its sizes, without the packed flag",
       pcm(48000, audioFormatFlagIsFloat, 2, 32, 8),
       {float32, false, true, 2, 48000},
       true},
      {"a float that also says signed",
       pcm(48000, floatFlags | audioFormatFlagIsSignedInteger, 2, 32, 8),
       {float32, false, true, 2, 48000},
       true},
      {"32-bit float, big-endian",
       pcm(48000, floatFlags | audioFormatFlagIsBigEndian, 2, 32, 8),
       {float32, littleEndianMachine, true, 2, 48000},
       !littleEndianMachine},
      {"64-bit float", pcm(48000, floatFlags, 2, 64, 16), {float64, false, true, 2, 48000}, false},
      {"16-bit integer at 44.1 kHz",
       pcm(44100, integerFlags, 2, 16, 4),
       {signed16, false, true, 2, 44100},
       false},
      {"16-bit integer, big-endian",
       pcm(48000, integerFlags | audioFormatFlagIsBigEndian, 2, 16, 4),
       {signed16, littleEndianMachine, true, 2, 48000},
       false},
      {"24-bit integer, packed in 3 bytes",
       pcm(48000, integerFlags, 6, 24, 18),
       {signed24, false, true, 6, 48000},
       false},
      {"32-bit integer, one buffer a channel",
       pcm(24000, integerFlags | nonInterleaved, 2, 32, 4),
       {signed32, false, false, 2, 24000},
       false},
  };
  for (const Case& c : cases) {
    const auto decided = readableFormatOf(c.description);
    // The streamed reason is evaluated only when the assertion fails, which is also the only time
    // the variant holds a string for std::get.
    ASSERT_TRUE(std::holds_alternative<ReadableFormat>(decided))
        << c.name << ": " << std::get<std::string>(decided);
    const SampleLayout& layout = std::get<ReadableFormat>(decided).layout();
    EXPECT_EQ(layout, c.layout) << c.name;
    EXPECT_EQ(layout.readsAsIs(), c.readsAsIs) << c.name;
  }
}

TEST(AudioFormatTest, WhatCannotBeReadEndsWithTheReason) {
  struct Case {
    const char* name;
    StreamDescription description;
    std::string reason;
  };
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // A compressed format: 1024 frames per packet and no bytes per frame, with the code itself given
  // in the message.
  StreamDescription aac{48000, 0x61616320, 0, 1024, 0, 2, 0};  // 'aac '
  StreamDescription imaAdpcm{48000, 0x6D730011, 0, 1, 0, 2, 0};
  // Otherwise valid float PCM, so the frames-per-packet check is the only one that can reject it.
  StreamDescription packetsOfTwo = pcm(48000, floatFlags, 2, 32, 8);
  packetsOfTwo.mFramesPerPacket = 2;
  // Size mismatches compare bytes per frame with samples times bits: 2 x 24 / 8 = 6, not 8, and 2
  // x 32 / 8 = 8, not 4. Without interleaving only 1 x 32 / 8 = 4 bytes is expected, not 8. Fixed
  // point is marked by fraction bits shifted into the flags. Packed flags with neither float nor
  // signed mean unsigned integers.
  const Case cases[] = {
      {"compressed", aac, "compressed or other non-PCM audio ('aac ')"},
      {"a format whose code is no text", imaAdpcm,
       "compressed or other non-PCM audio (format 0x6d730011)"},
      {"no channels", pcm(48000, floatFlags, 0, 32, 0), "no channels"},
      {"no rate", pcm(0, floatFlags, 2, 32, 8), "a sample rate of 0 Hz"},
      {"a negative rate", pcm(-48000, floatFlags, 2, 32, 8), "a sample rate of -48000 Hz"},
      {"a rate that is not a number", pcm(notANumber, floatFlags, 2, 32, 8),
       "a sample rate of nan Hz"},
      {"an infinite rate", pcm(infinity, floatFlags, 2, 32, 8), "a sample rate of inf Hz"},
      {"frames grouped in packets", packetsOfTwo, "2 frames per packet, where linear PCM has 1"},
      {"16-bit float", pcm(48000, floatFlags, 2, 16, 4), "16-bit floating-point samples"},
      {"8.24 fixed point",
       pcm(48000, integerFlags | (24U << linearPCMFormatFlagsSampleFractionShift), 2, 32, 8),
       "fixed-point samples"},
      {"unsigned 8-bit", pcm(48000, audioFormatFlagIsPacked, 2, 8, 2), "unsigned integer samples"},
      {"8-bit signed", pcm(48000, integerFlags, 2, 8, 2), "8-bit integer samples"},
      {"20-bit", pcm(48000, integerFlags, 2, 20, 6), "20-bit integer samples"},
      {"24 bits high in 4 bytes",
       pcm(48000, audioFormatFlagIsSignedInteger | audioFormatFlagIsAlignedHigh, 2, 24, 8),
       "8 bytes per frame for 2 samples of 24 bits"},
      {"a frame too small for its channels", pcm(48000, floatFlags, 2, 32, 4),
       "4 bytes per frame for 2 samples of 32 bits"},
      {"a channel's buffer with a frame of all channels",
       pcm(48000, floatFlags | nonInterleaved, 2, 32, 8),
       "8 bytes per frame for 1 sample of 32 bits"},
  };
  for (const Case& c : cases) {
    const auto decided = readableFormatOf(c.description);
    ASSERT_TRUE(std::holds_alternative<std::string>(decided)) << c.name;
    // The whole message must match, prefix included.
    EXPECT_EQ(std::get<std::string>(decided), message(c.reason)) << c.name;
  }
}

// The bytes of values as the system would store them: in this machine's order, or reversed.
template <typename Value>
std::vector<std::byte> bytesOf(const std::vector<Value>& values, bool reversed) {
  std::vector<std::byte> bytes(values.size() * sizeof(Value));
  // The bytes first take this machine's order; reversing each sample's bytes in place then gives
  // the other order.
  std::memcpy(bytes.data(), values.data(), bytes.size());
  if (reversed) {
    for (auto sample = bytes.begin(); sample != bytes.end(); sample += sizeof(Value)) {
      std::reverse(sample, sample + sizeof(Value));
    }
  }
  return bytes;
}

// 24-bit samples, three bytes each, least significant first unless bigEndian.
std::vector<std::byte> bytesOf24(const std::vector<std::int32_t>& values, bool bigEndian) {
  std::vector<std::byte> bytes(values.size() * 3);
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t place = 0; place < 3; ++place) {
      // For 4194304 (0x400000) little-endian, places 0, 1 and 2 shift by 0, 8 and 16 and give 00
      // 00 40. Negative values keep their two's-complement bytes, so -1 gives FF FF FF.
      const std::size_t shift = 8 * (bigEndian ? 2 - place : place);
      bytes[3 * i + place] = std::byte((values[i] >> shift) & 0xFF);
    }
  }
  return bytes;
}

// The format of mono samples of an encoding, stored in this machine's byte order or the other.
ReadableFormat formatOf(SampleEncoding encoding, bool otherByteOrder) {
  // On a little-endian machine the other order is big-endian; on a big-endian machine both sides
  // are false, so the native order is flagged big-endian.
  const bool bigEndian = littleEndianMachine == otherByteOrder;
  const std::uint32_t order = bigEndian ? audioFormatFlagIsBigEndian : 0;
  StreamDescription description;
  switch (encoding) {
    case SampleEncoding::float32:
      description = pcm(48000, floatFlags | order, 1, 32, 4);
      break;
    case SampleEncoding::float64:
      description = pcm(48000, floatFlags | order, 1, 64, 8);
      break;
    case SampleEncoding::signed16:
      description = pcm(48000, integerFlags | order, 1, 16, 2);
      break;
    case SampleEncoding::signed24:
      description = pcm(48000, integerFlags | order, 1, 24, 3);
      break;
    case SampleEncoding::signed32:
      description = pcm(48000, integerFlags | order, 1, 32, 4);
      break;
  }
  const auto decided = readableFormatOf(description);
  // EXPECT rather than ASSERT because the function returns a value; an unreadable result then
  // throws from std::get.
  EXPECT_TRUE(std::holds_alternative<ReadableFormat>(decided));
  return std::get<ReadableFormat>(decided);
}

std::vector<float> converted(SampleEncoding encoding, bool otherByteOrder,
                             const std::vector<std::byte>& bytes) {
  // Every sample takes at least one byte, so there are never fewer floats than samples.
  std::vector<float> floats(bytes.size());
  floats.resize(convertToFloat(formatOf(encoding, otherByteOrder), bytes, floats));
  return floats;
}

TEST(AudioFormatTest, SamplesConvertToFloatsWithFullScaleAtOne) {
  using enum SampleEncoding;
  struct Case {
    const char* name;
    SampleEncoding encoding;
    bool otherByteOrder;
    std::vector<std::byte> bytes;
    std::vector<float> floats;
  };
  // Integers divide by 2 to the power of bits minus 1. In 16 bits, 16384 / 32768 = 0.5 and -32768
  // gives -1. In 24 bits, 4194304 / 8388608 = 0.5. Full-scale positive values stay just below one.
  const Case cases[] = {
      {"32-bit float as is",
       float32,
       false,
       bytesOf<float>({0.25f, -1.0f, 3.5f}, false),
       {0.25f, -1.0f, 3.5f}},
      {"32-bit float, other byte order",
       float32,
       true,
       bytesOf<float>({0.25f, -1.0f}, true),
       {0.25f, -1.0f}},
      {"64-bit float",
       float64,
       false,
       bytesOf<double>({0.5, -0.125, 1e-3}, false),
       {0.5f, -0.125f, static_cast<float>(1e-3)}},
      {"64-bit float, other byte order", float64, true, bytesOf<double>({-0.5}, true), {-0.5f}},
      {"16-bit integer",
       signed16,
       false,
       bytesOf<std::int16_t>({0, 16384, -32768, 32767, -1}, false),
       {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}},
      {"16-bit integer, other byte order",
       signed16,
       true,
       bytesOf<std::int16_t>({16384, -16384}, true),
       {0.5f, -0.5f}},
      {"24-bit integer",
       signed24,
       false,
       bytesOf24({0, 4194304, -8388608, 8388607, -1}, !littleEndianMachine),
       {0.0f, 0.5f, -1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608.0f}},
      {"24-bit integer, other byte order",
       signed24,
       true,
       bytesOf24({4194304, -4194304}, littleEndianMachine),
       {0.5f, -0.5f}},
      {"32-bit integer",
       signed32,
       false,
       bytesOf<std::int32_t>({0, 1073741824, std::numeric_limits<std::int32_t>::min(), -1}, false),
       {0.0f, 0.5f, -1.0f, static_cast<float>(-1.0 / 2147483648.0)}},
      {"32-bit integer, other byte order",
       signed32,
       true,
       bytesOf<std::int32_t>({-1073741824}, true),
       {-0.5f}},
  };
  for (const Case& c : cases) {
    // Floats are compared exactly, so any rounding other than the expected one fails.
    EXPECT_EQ(converted(c.encoding, c.otherByteOrder, c.bytes), c.floats) << c.name;
  }
}

TEST(AudioFormatTest, ConversionStopsAtTheEndOfEitherSide) {
  const ReadableFormat format = formatOf(SampleEncoding::signed16, false);
  std::vector<std::byte> bytes = bytesOf<std::int16_t>({16384, 16384, 16384}, false);
  std::vector<float> floats(8, 7.0f);

  // A partial sample at the end of the buffer is left out.
  bytes.push_back(std::byte{0x40});
  // Seven bytes hold three whole 16-bit samples. The stray byte is dropped and the floats past the
  // third keep their 7.0.
  EXPECT_EQ(convertToFloat(format, bytes, floats), 3u);
  EXPECT_EQ(floats, (std::vector<float>{0.5f, 0.5f, 0.5f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f}));

  // Nothing is written past the floats given.
  std::fill(floats.begin(), floats.end(), 7.0f);
  EXPECT_EQ(convertToFloat(format, bytes, std::span(floats).first(2)), 2u);
  EXPECT_EQ(floats, (std::vector<float>{0.5f, 0.5f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f}));
  // An empty input converts nothing and reports 0.
  EXPECT_EQ(convertToFloat(format, {}, floats), 0u);
}

}  // namespace
}  // namespace sysaudio::screencapturekit
