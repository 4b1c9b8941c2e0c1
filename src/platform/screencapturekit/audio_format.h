// How the capture service's audio buffers can be read, decided from the stream description the
// system attaches to them. Apple's reference does not promise 32-bit floats at the rate and
// channel count asked for, so the description is read for every buffer: 32-bit floats in this
// machine's byte order are read as they are; other linear PCM that maps onto floats without
// guessing (signed 16-, 24- and 32-bit integers, 64-bit floats, either byte order) is converted;
// anything else ends the capture with the reason rather than being read as floats it is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sysaudio::screencapturekit {

// CoreAudioTypes' values (CoreAudioBaseTypes.h), as the system puts them in a description.
inline constexpr std::uint32_t audioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr std::uint32_t audioFormatFlagIsFloat = 1U << 0;
inline constexpr std::uint32_t audioFormatFlagIsBigEndian = 1U << 1;
inline constexpr std::uint32_t audioFormatFlagIsSignedInteger = 1U << 2;
inline constexpr std::uint32_t audioFormatFlagIsPacked = 1U << 3;
inline constexpr std::uint32_t audioFormatFlagIsAlignedHigh = 1U << 4;
inline constexpr std::uint32_t audioFormatFlagIsNonInterleaved = 1U << 5;
inline constexpr std::uint32_t linearPCMFormatFlagsSampleFractionShift = 7;
inline constexpr std::uint32_t linearPCMFormatFlagsSampleFractionMask =
    0x3FU << linearPCMFormatFlagsSampleFractionShift;

// The fields of an AudioStreamBasicDescription that say how its samples lie, with the same names
// and types (Float64 and UInt32).
struct StreamDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
};

enum class SampleEncoding { float32, float64, signed16, signed24, signed32 };

// How the buffers described can be read.
struct SampleLayout {
  SampleEncoding encoding = SampleEncoding::float32;
  // Stored in the other byte order than this machine's.
  bool swapsBytes = false;
  // Every buffer holds whole frames of all channels; else one buffer a channel.
  bool interleaved = true;
  std::uint32_t channels = 0;
  double sampleRate = 0;

  std::size_t bytesPerSample() const;
  // 32-bit floats in this machine's byte order: the buffers need no conversion.
  bool readsAsIs() const { return encoding == SampleEncoding::float32 && !swapsBytes; }

  bool operator==(const SampleLayout&) const = default;
};

class ReadableFormat;

// The start of every refusal's message, which goes on with the reason.
inline constexpr std::string_view unreadableFormatMessage =
    "the capture service delivered audio in a format sysaudio cannot read: ";

// How the buffers can be read, or the message that ends the capture when they cannot. The packed
// flag is not needed: as Apple documents, sizes that leave no room beside the sample bits mean
// packed samples, and sizes are what is checked.
[[nodiscard]] std::variant<ReadableFormat, std::string> readableFormatOf(
    const StreamDescription& description);

// A layout that the decision above accepted. Only the decision makes one, so that no code can
// read samples it has not checked the description of.
class ReadableFormat {
 public:
  const SampleLayout& layout() const { return layout_; }

 private:
  explicit ReadableFormat(const SampleLayout& layout) : layout_(layout) {}
  friend std::variant<ReadableFormat, std::string> readableFormatOf(const StreamDescription&);

  SampleLayout layout_;
};

// Converts the samples of one buffer in the format given, in the buffer's own order, to floats in
// this machine's byte order: integers scaled so that full scale is 1. Converts as many whole
// samples as both hold and returns how many that was; a partial sample at the end is left out.
// Allocates nothing.
std::size_t convertToFloat(const ReadableFormat& format, std::span<const std::byte> samples,
                           std::span<float> floats);

}  // namespace sysaudio::screencapturekit
