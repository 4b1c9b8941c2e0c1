#include "platform/screencapturekit/delivered_audio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sysaudio::screencapturekit {
namespace {

constexpr std::uint32_t floatFlags = audioFormatFlagIsFloat | audioFormatFlagIsPacked;
constexpr std::uint32_t integerFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;
constexpr std::uint32_t nonInterleaved = audioFormatFlagIsNonInterleaved;
constexpr std::uint32_t otherByteOrder =
    std::endian::native == std::endian::little ? audioFormatFlagIsBigEndian : 0;

StreamDescription floats(double rate, std::uint32_t channels, std::uint32_t flags = floatFlags) {
  const bool interleaved = (flags & nonInterleaved) == 0;
  return {rate, audioFormatLinearPCM, flags, 1, 4 * (interleaved ? channels : 1), channels, 32};
}

StreamDescription int16(double rate, std::uint32_t channels, std::uint32_t flags = integerFlags) {
  const bool interleaved = (flags & nonInterleaved) == 0;
  return {rate, audioFormatLinearPCM, flags, 1, 2 * (interleaved ? channels : 1), channels, 16};
}

std::string unreadable(const std::string& reason) {
  return std::string(unreadableFormatMessage) + reason;
}

// The bytes of samples, in this machine's byte order or, reversed sample by sample, the other.
template <typename Sample>
std::vector<std::byte> bytesOf(const std::vector<Sample>& samples, bool otherOrder = false) {
  std::vector<std::byte> bytes(samples.size() * sizeof(Sample));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  if (otherOrder) {
    for (std::size_t at = 0; at < bytes.size(); at += sizeof(Sample)) {
      std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + sizeof(Sample)));
    }
  }
  return bytes;
}

DeliveredBuffer over(const std::vector<std::byte>& bytes, std::uint32_t channels,
                     std::size_t offset = 0) {
  return {channels, static_cast<std::uint32_t>(bytes.size() - offset), bytes.data() + offset};
}

ReadableFormat decided(const DeliveredAudioReader& reader, const StreamDescription& description) {
  auto decision = reader.decide(description);
  if (const std::string* refusal = std::get_if<std::string>(&decision)) {
    ADD_FAILURE() << *refusal;
  }
  return std::get<ReadableFormat>(decision);
}

std::vector<float> samplesOf(const AudioBuffer& buffer) {
  if (buffer.data == nullptr) {
    return {};
  }
  return {buffer.data, buffer.data + buffer.dataByteSize / sizeof(float)};
}

TEST(DeliveredAudioTest, DecidesOnTheDescriptionAndTheRateTheStreamWasConfiguredFor) {
  const DeliveredAudioReader reader(48000);
  struct Case {
    const char* name;
    std::optional<StreamDescription> description;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"floats at the rate", floats(48000, 2), std::nullopt},
      {"integers at the rate", int16(48000, 1), std::nullopt},
      {"no description", std::nullopt, unreadable("the sample buffer describes no format")},
      {"a format that cannot be read", StreamDescription{48000, 0x61616320, 0, 1024, 0, 2, 0},
       unreadable("compressed or other non-PCM audio ('aac ')")},
      {"another rate", floats(44100, 2),
       "the capture service delivered audio at 44100 Hz, not the 48000 Hz asked for"},
      {"a rate a little off", floats(48000.5, 2),
       "the capture service delivered audio at 48000.5 Hz, not the 48000 Hz asked for"},
      // The format's reason comes first: a rate means nothing for samples that cannot be read.
      {"another rate and a format that cannot be read",
       StreamDescription{44100, audioFormatLinearPCM, integerFlags, 1, 1, 1, 8},
       unreadable("8-bit integer samples")},
  };
  for (const Case& c : cases) {
    const auto decision = reader.decide(c.description);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::string>(decision)) << c.name;
      EXPECT_EQ(std::get<std::string>(decision), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<ReadableFormat>(decision)) << c.name;
    }
  }
}

// The mix takes one buffer for interleaved channels and several for one channel each; a list that
// lies otherwise than its description says would be mixed as channels it does not hold.
TEST(DeliveredAudioTest, AListThatDoesNotLieAsItsDescriptionSaysIsNotRead) {
  const std::vector<std::byte> bytes = bytesOf(std::vector<float>{0.5f, 0.25f});
  struct Case {
    const char* name;
    StreamDescription description;
    std::vector<DeliveredBuffer> buffers;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"interleaved stereo in one buffer", floats(16000, 2), {over(bytes, 2)}, std::nullopt},
      {"stereo, one buffer a channel",
       floats(16000, 2, floatFlags | nonInterleaved),
       {over(bytes, 1), over(bytes, 1)},
       std::nullopt},
      {"mono either way",
       floats(16000, 1, floatFlags | nonInterleaved),
       {over(bytes, 1)},
       std::nullopt},
      {"interleaved stereo in two buffers",
       floats(16000, 2),
       {over(bytes, 1), over(bytes, 1)},
       unreadable("2 buffers where its description gives 1")},
      {"one buffer a channel, one of two there",
       floats(16000, 2, floatFlags | nonInterleaved),
       {over(bytes, 1)},
       unreadable("1 buffer where its description gives 2")},
      {"no buffers", floats(16000, 1), {}, unreadable("0 buffers where its description gives 1")},
      {"a mono buffer for interleaved stereo",
       floats(16000, 2),
       {over(bytes, 1)},
       unreadable("a buffer of 1 channel where its description gives 2")},
      {"a stereo buffer among buffers of one channel each",
       int16(16000, 2, integerFlags | nonInterleaved),
       {over(bytes, 1), over(bytes, 2)},
       unreadable("a buffer of 2 channels where its description gives 1")},
  };
  for (const Case& c : cases) {
    DeliveredAudioReader reader(16000);
    const auto read = reader.read(decided(reader, c.description), c.buffers);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.name;
      EXPECT_EQ(std::get<std::string>(read), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<AudioBufferList>(read)) << c.name;
    }
  }
}

TEST(DeliveredAudioTest, FloatsInThisMachinesByteOrderAreLentWithoutACopy) {
  const std::vector<std::byte> left = bytesOf(std::vector<float>{0.5f, -0.25f});
  const std::vector<std::byte> right = bytesOf(std::vector<float>{1.0f, 0.0f});
  DeliveredAudioReader reader(48000);
  const std::vector<DeliveredBuffer> buffers = {over(left, 1), over(right, 1)};
  const auto read =
      reader.read(decided(reader, floats(48000, 2, floatFlags | nonInterleaved)), buffers);
  ASSERT_TRUE(std::holds_alternative<AudioBufferList>(read));
  const AudioBufferList list = std::get<AudioBufferList>(read);
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(static_cast<const void*>(list[i].data), static_cast<const void*>(buffers[i].data));
    EXPECT_EQ(list[i].dataByteSize, buffers[i].dataByteSize);
    EXPECT_EQ(list[i].numberChannels, 1u);
  }
}

TEST(DeliveredAudioTest, OtherSamplesAreConvertedToFloatsInPlaceOfThem) {
  struct Case {
    const char* name;
    StreamDescription description;
    std::vector<std::byte> bytes;
    std::size_t offset;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"16-bit integers",
       int16(16000, 2),
       bytesOf(std::vector<std::int16_t>{16384, -32768, 32767, 0}),
       0,
       {0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}},
      {"16-bit integers in the other byte order",
       int16(16000, 1, integerFlags | otherByteOrder),
       bytesOf(std::vector<std::int16_t>{-16384, 8192}, true),
       0,
       {-0.5f, 0.25f}},
      {"floats in the other byte order",
       floats(16000, 1, floatFlags | otherByteOrder),
       bytesOf(std::vector<float>{0.75f, -0.125f}, true),
       0,
       {0.75f, -0.125f}},
      {"floats where no float may lie",
       floats(16000, 1),
       [] {
         std::vector<std::byte> bytes(1);
         const std::vector<std::byte> samples = bytesOf(std::vector<float>{0.5f, -1.0f});
         bytes.insert(bytes.end(), samples.begin(), samples.end());
         return bytes;
       }(),
       1,
       {0.5f, -1.0f}},
      {"a partial sample at the end left out",
       int16(16000, 1),
       [] {
         std::vector<std::byte> bytes = bytesOf(std::vector<std::int16_t>{8192});
         bytes.push_back(std::byte{0x7F});
         return bytes;
       }(),
       0,
       {0.25f}},
  };
  for (const Case& c : cases) {
    DeliveredAudioReader reader(16000);
    const DeliveredBuffer buffer = over(c.bytes, c.description.mChannelsPerFrame, c.offset);
    const auto read = reader.read(decided(reader, c.description), std::span(&buffer, 1));
    ASSERT_TRUE(std::holds_alternative<AudioBufferList>(read)) << c.name;
    const AudioBufferList list = std::get<AudioBufferList>(read);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].numberChannels, c.description.mChannelsPerFrame) << c.name;
    EXPECT_NE(static_cast<const void*>(list[0].data), static_cast<const void*>(buffer.data))
        << c.name;
    EXPECT_EQ(samplesOf(list[0]), c.expected) << c.name;
  }
}

// A steady stream of converted lists allocates nothing once the storage has grown to the largest:
// the floats land where the last list's did. Buffers without data stay without, as the mix
// expects of them.
TEST(DeliveredAudioTest, ConvertedListsReuseTheirStorageOnceLargeEnough) {
  DeliveredAudioReader reader(16000);
  const ReadableFormat stereo = decided(reader, int16(16000, 2, integerFlags | nonInterleaved));
  const std::vector<std::byte> large = bytesOf(std::vector<std::int16_t>(480, 8192));
  const std::vector<std::byte> small = bytesOf(std::vector<std::int16_t>(120, -8192));

  const std::vector<DeliveredBuffer> first = {over(large, 1), over(large, 1)};
  const auto read = [&](const std::vector<DeliveredBuffer>& buffers) {
    auto result = reader.read(stereo, buffers);
    EXPECT_TRUE(std::holds_alternative<AudioBufferList>(result));
    const AudioBufferList list = std::get<AudioBufferList>(result);
    return std::vector<AudioBuffer>(list.begin(), list.end());
  };
  const std::vector<AudioBuffer> grown = read(first);
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_EQ(samplesOf(grown[1]), std::vector<float>(480, 0.25f));
  EXPECT_EQ(grown[1].data, grown[0].data + 480);

  for (const std::vector<std::byte>* bytes : {&small, &large}) {
    const std::size_t count = bytes->size() / 2;
    const std::vector<AudioBuffer> again = read({over(*bytes, 1), over(*bytes, 1)});
    ASSERT_EQ(again.size(), 2u) << count;
    EXPECT_EQ(again[0].data, grown[0].data) << count;
    EXPECT_EQ(again[1].data, grown[0].data + count) << count;
    EXPECT_EQ(again[0].dataByteSize, count * sizeof(float)) << count;
  }

  const std::vector<AudioBuffer> withoutData =
      read({over(small, 1), DeliveredBuffer{1, static_cast<std::uint32_t>(small.size()), nullptr}});
  ASSERT_EQ(withoutData.size(), 2u);
  EXPECT_EQ(samplesOf(withoutData[0]), std::vector<float>(120, -0.25f));
  EXPECT_EQ(withoutData[1].data, nullptr);
}

}  // namespace
}  // namespace sysaudio::screencapturekit
