#include "platform/screencapturekit/delivered_audio.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>

namespace sysaudio::screencapturekit {

namespace {

std::string refusal(const std::string& reason) {
  return std::string(unreadableFormatMessage) + reason;
}

// 44100 as 44100, 44100.5 as 44100.5.
std::string rateText(double rate) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.10g", rate);
  return text.data();
}

std::string counted(std::size_t count, const char* thing) {
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// Interleaved samples lie in one buffer of all channels, the others in one buffer a channel
// (for one channel the two are the same). A list that lies otherwise is not what its description
// says, and the mix would take its buffers for channels they are not.
std::optional<std::string> layoutMismatch(const SampleLayout& layout, DeliveredBufferList buffers) {
  const std::size_t buffersGiven = layout.interleaved ? 1 : layout.channels;
  const std::uint32_t channelsGiven = layout.interleaved ? layout.channels : 1;
  if (buffers.size() != buffersGiven) {
    return refusal(counted(buffers.size(), "buffer") + " where its description gives " +
                   std::to_string(buffersGiven));
  }
  for (const DeliveredBuffer& buffer : buffers) {
    if (buffer.numberChannels != channelsGiven) {
      return refusal("a buffer of " + counted(buffer.numberChannels, "channel") +
                     " where its description gives " + std::to_string(channelsGiven));
    }
  }
  return std::nullopt;
}

// Floats can be read in place only from storage aligned for them.
bool alignedForFloats(DeliveredBufferList buffers) {
  return std::ranges::all_of(buffers, [](const DeliveredBuffer& buffer) {
    return reinterpret_cast<std::uintptr_t>(buffer.data) % alignof(float) == 0;
  });
}

// The whole samples of a buffer, as many as a float buffer's byte size can count.
std::size_t samplesIn(const DeliveredBuffer& buffer, std::size_t bytesPerSample) {
  constexpr std::size_t countable = std::numeric_limits<std::uint32_t>::max() / sizeof(float);
  return std::min(buffer.dataByteSize / bytesPerSample, countable);
}

}  // namespace

std::variant<ReadableFormat, std::string> DeliveredAudioReader::decide(
    const std::optional<StreamDescription>& description) const {
  if (!description) {
    return refusal("the sample buffer describes no format");
  }
  std::variant<ReadableFormat, std::string> decision = readableFormatOf(*description);
  if (std::holds_alternative<std::string>(decision)) {
    return decision;
  }
  const double rate = std::get<ReadableFormat>(decision).layout().sampleRate;
  if (rate != static_cast<double>(configuredRate_)) {
    return "the capture service delivered audio at " + rateText(rate) + " Hz, not the " +
           std::to_string(configuredRate_) + " Hz asked for";
  }
  return decision;
}

std::variant<AudioBufferList, std::string> DeliveredAudioReader::read(const ReadableFormat& format,
                                                                      DeliveredBufferList buffers) {
  if (std::optional<std::string> mismatch = layoutMismatch(format.layout(), buffers)) {
    return *std::move(mismatch);
  }
  if (format.layout().readsAsIs() && alignedForFloats(buffers)) {
    return lend(buffers);
  }
  return convert(format, buffers);
}

AudioBufferList DeliveredAudioReader::lend(DeliveredBufferList buffers) {
  entries_.clear();
  for (const DeliveredBuffer& buffer : buffers) {
    entries_.push_back(
        {buffer.numberChannels, buffer.dataByteSize, reinterpret_cast<const float*>(buffer.data)});
  }
  return entries_;
}

AudioBufferList DeliveredAudioReader::convert(const ReadableFormat& format,
                                              DeliveredBufferList buffers) {
  const std::size_t bytesPerSample = format.layout().bytesPerSample();
  std::size_t total = 0;
  for (const DeliveredBuffer& buffer : buffers) {
    total += buffer.data != nullptr ? samplesIn(buffer, bytesPerSample) : 0;
  }
  if (converted_.size() < total) {
    converted_.resize(total);
  }

  entries_.clear();
  float* next = converted_.data();
  for (const DeliveredBuffer& buffer : buffers) {
    const std::size_t samples = samplesIn(buffer, bytesPerSample);
    if (buffer.data == nullptr) {
      // As a list of floats without data would say it: the mix leaves it out.
      entries_.push_back(
          {buffer.numberChannels, static_cast<std::uint32_t>(samples * sizeof(float)), nullptr});
      continue;
    }
    const std::size_t count = convertToFloat(format, std::span(buffer.data, buffer.dataByteSize),
                                             std::span(next, samples));
    entries_.push_back(
        {buffer.numberChannels, static_cast<std::uint32_t>(count * sizeof(float)), next});
    next += count;
  }
  return entries_;
}

}  // namespace sysaudio::screencapturekit
