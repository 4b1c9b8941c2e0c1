/*
 * Folds one graph cycle's capture planes into a single mono buffer. A null plane counts as
 * silence. The full fold mixes centre, low frequency and surround into both front sides and
 * averages the two sides. When only the front planes are present, shorter loops give the same
 * values. The path is chosen once per call, not once per frame.
 */
#include "platform/pipewire/channel_fold.h"

#include <algorithm>

namespace sysaudio::pipewire {

namespace {

const float* plane(const CapturePlanes& planes, CaptureInput input) {
  return planes[static_cast<std::size_t>(input)];
}

// The front pair alone, the usual case: what the full fold gives when every other plane is zeros
// (the zero terms add nothing, and the leading 0 turns -0 into +0 either way).
void averagePair(const float* __restrict left, const float* __restrict right, std::size_t frames,
                 float* __restrict mono) {
  for (std::size_t j = 0; j < frames; ++j) {
    mono[j] = (0.0f + left[j] + right[j]) / 2.0f;
  }
}

// One front plane with a null partner: the full fold would add zero for the missing side, so the
// sample is simply halved, and 0.5 gives 0.25.
void halveOne(const float* __restrict samples, std::size_t frames, float* __restrict mono) {
  for (std::size_t j = 0; j < frames; ++j) {
    mono[j] = (0.0f + samples[j]) / 2.0f;
  }
}

// Lets foldAll take any subset of planes without a separate loop for each one.
float sampleOf(const float* samples, std::size_t j) {
  return samples != nullptr ? samples[j] : 0.0f;
}

void foldAll(const CapturePlanes& planes, std::size_t frames, float* mono) {
  const float* frontLeft = plane(planes, CaptureInput::frontLeft);
  const float* frontRight = plane(planes, CaptureInput::frontRight);
  const float* centre = plane(planes, CaptureInput::centre);
  const float* lowFrequency = plane(planes, CaptureInput::lowFrequency);
  const float* surroundLeft = plane(planes, CaptureInput::surroundLeft);
  const float* surroundRight = plane(planes, CaptureInput::surroundRight);
  for (std::size_t j = 0; j < frames; ++j) {
    // The centre and low-frequency share goes into both sides equally, weighted by foldCentre and
    // foldLowFrequency.
    const float shared =
        foldCentre * sampleOf(centre, j) + foldLowFrequency * sampleOf(lowFrequency, j);
    const float left = sampleOf(frontLeft, j) + shared + foldSurround * sampleOf(surroundLeft, j);
    const float right =
        sampleOf(frontRight, j) + shared + foldSurround * sampleOf(surroundRight, j);
    mono[j] = (0.0f + left + right) / 2.0f;
  }
}

}  // namespace

void foldToMono(const CapturePlanes& planes, std::size_t frames, float* mono) {
  // Any one of these four planes being present sends the whole call through foldAll, even when its
  // samples are all zero.
  const bool frontPairOnly = plane(planes, CaptureInput::centre) == nullptr &&
                             plane(planes, CaptureInput::lowFrequency) == nullptr &&
                             plane(planes, CaptureInput::surroundLeft) == nullptr &&
                             plane(planes, CaptureInput::surroundRight) == nullptr;
  if (!frontPairOnly) {
    foldAll(planes, frames, mono);
    return;
  }
  const float* left = plane(planes, CaptureInput::frontLeft);
  const float* right = plane(planes, CaptureInput::frontRight);
  if (left != nullptr && right != nullptr) {
    averagePair(left, right, frames, mono);
  } else if (left != nullptr || right != nullptr) {
    halveOne(left != nullptr ? left : right, frames, mono);
  } else {
    // With no plane at all, the full fold would give +0 for every frame.
    std::fill_n(mono, frames, 0.0f);
  }
}

}  // namespace sysaudio::pipewire
