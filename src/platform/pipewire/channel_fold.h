// The fold of the capture's inputs to the single channel the program delivers.
#pragma once

#include <array>
#include <cstddef>

#include "platform/pipewire/capture_ports.h"

namespace sysaudio::pipewire {

// The coefficients of the server's own downmix to a stereo device, measured on PipeWire 0.3.65:
// the front pair at full level, the centre and each side's surround at -3 dB, the LFE at -9 dB
// into both sides. Folding with them, a multichannel stream comes through at the level it has on
// a stereo device.
inline constexpr float foldCentre = 0.70710678f;
inline constexpr float foldSurround = 0.70710678f;
inline constexpr float foldLowFrequency = 0.35355339f;

// The capture's inputs for one graph cycle: one plane of frames per input, in CaptureInput
// order; null for an input that nothing feeds.
using CapturePlanes = std::array<const float*, captureInputCount>;

// Folds frames of the planes to the stereo pair with the coefficients above and averages the
// pair: mono = (0 + left + right) / 2, where left = front left + (centre and LFE) + left
// surround, each weighted. A null plane counts as zeros. The arithmetic is single precision, one
// rounding per operation, in that order, so that a stereo stream's samples come out as the
// average of its two channels to the bit. Plain arithmetic: fit for the real-time thread.
void foldToMono(const CapturePlanes& planes, std::size_t frames, float* mono);

}  // namespace sysaudio::pipewire
