#include "platform/screencapturekit/sample_buffer_format.h"

namespace sysaudio::screencapturekit {

// The format decision is plain C++ with its own copies of the system's values; here, against the
// system's headers, they must agree.
static_assert(audioFormatLinearPCM == kAudioFormatLinearPCM);
static_assert(audioFormatFlagIsFloat == kAudioFormatFlagIsFloat);
static_assert(audioFormatFlagIsBigEndian == kAudioFormatFlagIsBigEndian);
static_assert(audioFormatFlagIsSignedInteger == kAudioFormatFlagIsSignedInteger);
static_assert(audioFormatFlagIsPacked == kAudioFormatFlagIsPacked);
static_assert(audioFormatFlagIsAlignedHigh == kAudioFormatFlagIsAlignedHigh);
static_assert(audioFormatFlagIsNonInterleaved == kAudioFormatFlagIsNonInterleaved);
static_assert(linearPCMFormatFlagsSampleFractionShift == kLinearPCMFormatFlagsSampleFractionShift);
static_assert(linearPCMFormatFlagsSampleFractionMask == kLinearPCMFormatFlagsSampleFractionMask);

std::optional<StreamDescription> streamDescriptionOf(CMSampleBufferRef sampleBuffer) {
  const CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
  if (format == nullptr) {
    return std::nullopt;
  }
  const AudioStreamBasicDescription* basic =
      CMAudioFormatDescriptionGetStreamBasicDescription(format);
  if (basic == nullptr) {
    return std::nullopt;
  }
  StreamDescription description;
  description.mSampleRate = basic->mSampleRate;
  description.mFormatID = basic->mFormatID;
  description.mFormatFlags = basic->mFormatFlags;
  description.mFramesPerPacket = basic->mFramesPerPacket;
  description.mBytesPerFrame = basic->mBytesPerFrame;
  description.mChannelsPerFrame = basic->mChannelsPerFrame;
  description.mBitsPerChannel = basic->mBitsPerChannel;
  return description;
}

}  // namespace sysaudio::screencapturekit
