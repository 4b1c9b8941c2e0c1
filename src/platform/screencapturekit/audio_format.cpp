/*
 * Turns a stream description into a ReadableFormat or a refusal, and converts the samples of an
 * accepted format to floats. readableFormatOf checks the format ID, channel count, rate and frames
 * per packet in that order, lets encodingOf pick the encoding from the flags and bit depth, then
 * requires frames with no bytes beside their samples; the first check that fails gives the reason
 * after unreadableFormatMessage. convertToFloat reads each sample through floatOf, which reverses
 * bytes where the layout says and scales integers by their full scale.
 */
#include "platform/screencapturekit/audio_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace sysaudio::screencapturekit {

namespace {

std::string refusal(const std::string& reason) {
  return std::string(unreadableFormatMessage) + reason;
}

// 'aac ' as the four characters it is made of, or its number when they are not printable.
std::string formatName(std::uint32_t formatID) {
  std::string name;
  // Takes the four bytes from the most significant down, the order in which a four-character code
  // is written.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char character = static_cast<char>((formatID >> shift) & 0xFF);
    // char may be signed, so bytes from 0x80 up compare as negative and are also caught as
    // unprintable.
    if (character < 0x20 || character > 0x7E) {
      std::array<char, 16> number{};
      std::snprintf(number.data(), number.size(), "0x%08x", formatID);
      return std::string("format ") + number.data();
    }
    name += character;
  }
  return "'" + name + "'";
}

std::string rateText(double rate) {
  std::ostringstream text;
  text << rate;
  return text.str();
}

// The encoding of linear PCM samples of this many bits, or the reason there is none.
std::variant<SampleEncoding, std::string> encodingOf(std::uint32_t flags, std::uint32_t bits) {
  const std::string size = std::to_string(bits) + "-bit";
  // The float flag is tested first, so a float description is never refused for lacking the
  // signed-integer flag.
  if ((flags & audioFormatFlagIsFloat) != 0) {
    // Apple: the signed-integer flag means something only for integers.
    switch (bits) {
      case 32:
        return SampleEncoding::float32;
      case 64:
        return SampleEncoding::float64;
      default:
        return size + " floating-point samples";
    }
  }
  // Any nonzero fraction bits mean fixed-point samples, which are refused whatever the other flags
  // say.
  if ((flags & linearPCMFormatFlagsSampleFractionMask) != 0) {
    return "fixed-point samples";
  }
  if ((flags & audioFormatFlagIsSignedInteger) == 0) {
    return "unsigned integer samples";
  }
  switch (bits) {
    case 16:
      return SampleEncoding::signed16;
    case 24:
      return SampleEncoding::signed24;
    case 32:
      return SampleEncoding::signed32;
    default:
      return size + " integer samples";
  }
}

template <typename Value>
Value loadSample(const std::byte* sample, bool swapsBytes) {
  std::array<std::byte, sizeof(Value)> bytes;
  std::memcpy(bytes.data(), sample, sizeof(Value));
  if (swapsBytes) {
    std::reverse(bytes.begin(), bytes.end());
  }
  return std::bit_cast<Value>(bytes);
}

// Three bytes, in little-endian order unless stored the other way on a little-endian machine
// (or as they are on a big-endian one), sign-extended.
std::int32_t loadSigned24(const std::byte* sample, bool swapsBytes) {
  // The bytes are big-endian either when the machine is and they are not swapped, or when it is
  // little-endian and they are.
  const bool bigEndian = (std::endian::native == std::endian::big) != swapsBytes;
  const auto byte = [sample](int index) {
    return static_cast<std::uint32_t>(std::to_integer<std::uint8_t>(sample[index]));
  };
  // For the bytes 01 02 03 stored little-endian, value is 0x030201.
  const std::uint32_t value = bigEndian ? (byte(0) << 16) | (byte(1) << 8) | byte(2)
                                        : (byte(2) << 16) | (byte(1) << 8) | byte(0);
  // The top bit of the 24 is the sign.
  return static_cast<std::int32_t>(value << 8) >> 8;
}

float floatOf(const SampleLayout& layout, const std::byte* sample) {
  switch (layout.encoding) {
    case SampleEncoding::float32:
      return loadSample<float>(sample, layout.swapsBytes);
    case SampleEncoding::float64:
      return static_cast<float>(loadSample<double>(sample, layout.swapsBytes));
    case SampleEncoding::signed16:
      // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
      return static_cast<float>(loadSample<std::int16_t>(sample, layout.swapsBytes)) / 32768.0f;
    case SampleEncoding::signed24:
      return static_cast<float>(loadSigned24(sample, layout.swapsBytes)) / 8388608.0f;
    case SampleEncoding::signed32:
      // The division happens in double, so the integer is not first rounded to a float's 24-bit
      // mantissa; only the scaled result is.
      return static_cast<float>(loadSample<std::int32_t>(sample, layout.swapsBytes) / 2147483648.0);
  }
  return 0.0f;
}

}  // namespace

std::size_t SampleLayout::bytesPerSample() const {
  switch (encoding) {
    case SampleEncoding::float32:
    case SampleEncoding::signed32:
      return 4;
    case SampleEncoding::float64:
      return 8;
    case SampleEncoding::signed16:
      return 2;
    case SampleEncoding::signed24:
      return 3;
  }
  return 0;
}

std::variant<ReadableFormat, std::string> readableFormatOf(const StreamDescription& description) {
  if (description.mFormatID != audioFormatLinearPCM) {
    return refusal("compressed or other non-PCM audio (" + formatName(description.mFormatID) + ")");
  }
  if (description.mChannelsPerFrame == 0) {
    return refusal("no channels");
  }
  // isfinite is needed because NaN fails every comparison and would slip past the <= 0 test.
  if (!std::isfinite(description.mSampleRate) || description.mSampleRate <= 0) {
    return refusal("a sample rate of " + rateText(description.mSampleRate) + " Hz");
  }
  if (description.mFramesPerPacket != 1) {
    return refusal(std::to_string(description.mFramesPerPacket) +
                   " frames per packet, where linear PCM has 1");
  }
  const auto encoding = encodingOf(description.mFormatFlags, description.mBitsPerChannel);
  if (const std::string* reason = std::get_if<std::string>(&encoding)) {
    return refusal(*reason);
  }

  SampleLayout layout;
  layout.encoding = std::get<SampleEncoding>(encoding);
  // True when the big-endian flag disagrees with the machine: big-endian samples on a
  // little-endian machine swap, little-endian ones do not.
  layout.swapsBytes = ((description.mFormatFlags & audioFormatFlagIsBigEndian) != 0) !=
                      (std::endian::native == std::endian::big);
  layout.interleaved = (description.mFormatFlags & audioFormatFlagIsNonInterleaved) == 0;
  layout.channels = description.mChannelsPerFrame;
  layout.sampleRate = description.mSampleRate;

  // Packed samples only: bytes beside the sample bits (24 bits in 4 bytes, high or low aligned)
  // show as a frame larger than its samples.
  const std::size_t samplesPerFrame = layout.interleaved ? layout.channels : 1;
  // Interleaved stereo 24-bit samples must give 6 bytes per frame; 24 bits carried in 4 bytes
  // gives 8 and is refused. Non-interleaved, a frame counts one sample, so float32 needs 4
  // whatever the channel count.
  if (description.mBytesPerFrame != layout.bytesPerSample() * samplesPerFrame) {
    return refusal(std::to_string(description.mBytesPerFrame) + " bytes per frame for " +
                   std::to_string(samplesPerFrame) +
                   (samplesPerFrame == 1 ? " sample" : " samples") + " of " +
                   std::to_string(description.mBitsPerChannel) + " bits");
  }
  return ReadableFormat(layout);
}

std::size_t convertToFloat(const ReadableFormat& format, std::span<const std::byte> samples,
                           std::span<float> floats) {
  const SampleLayout& layout = format.layout();
  const std::size_t size = layout.bytesPerSample();
  // Whole samples only, bounded by the output: 10 bytes of 16-bit samples into 4 floats converts
  // 4, and 7 bytes of 32-bit floats converts 1.
  const std::size_t count = std::min(samples.size() / size, floats.size());
  for (std::size_t i = 0; i < count; ++i) {
    floats[i] = floatOf(layout, samples.data() + i * size);
  }
  return count;
}

}  // namespace sysaudio::screencapturekit
