#include "platform/screencapturekit/core_media_sample_buffer.h"

#include <cstddef>
#include <memory>
#include <type_traits>

#include "platform/screencapturekit/sample_buffer_format.h"

namespace sysaudio::screencapturekit {

namespace {

struct CFReleaser {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};

// The block buffer that holds the samples of a list, retained for the caller.
using RetainedBlockBuffer = std::unique_ptr<std::remove_pointer_t<CMBlockBufferRef>, CFReleaser>;

CaptureError bufferListError(OSStatus status) {
  return CaptureError{"NSOSStatusErrorDomain", status, "cannot read the audio of a sample buffer"};
}

}  // namespace

bool CoreMediaSampleBuffer::isValid() const {
  return CMSampleBufferIsValid(sampleBuffer_);
}

std::optional<StreamDescription> CoreMediaSampleBuffer::streamDescription() const {
  return streamDescriptionOf(sampleBuffer_);
}

std::optional<CaptureError> CoreMediaSampleBuffer::withAudioBufferList(
    const std::function<void(DeliveredBufferList)>& body) const {
  // First the size of the list, then the list in storage of that size.
  size_t listSize = 0;
  OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      sampleBuffer_, &listSize, nullptr, 0, kCFAllocatorDefault, kCFAllocatorDefault, 0, nullptr);
  if (status != noErr) {
    return bufferListError(status);
  }
  auto* list = static_cast<::AudioBufferList*>(scratch_.listStorage(listSize));
  CMBlockBufferRef blockBuffer = nullptr;
  status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      sampleBuffer_, nullptr, list, listSize, kCFAllocatorDefault, kCFAllocatorDefault, 0,
      &blockBuffer);
  // Released on the way out, after the body has run: the list's data lives in it.
  const RetainedBlockBuffer retained(blockBuffer);
  if (status != noErr) {
    return bufferListError(status);
  }

  // Bytes: only the stream description says what they hold, and only the flow's decision on it
  // turns them into floats.
  std::vector<DeliveredBuffer>& entries = scratch_.entries();
  entries.clear();
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
    const ::AudioBuffer& buffer = list->mBuffers[i];
    const DeliveredBuffer entry{buffer.mNumberChannels, buffer.mDataByteSize,
                                static_cast<const std::byte*>(buffer.mData)};
    entries.push_back(entry);
  }
  body(entries);
  return std::nullopt;
}

}  // namespace sysaudio::screencapturekit
