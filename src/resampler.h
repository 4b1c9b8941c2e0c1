// One channel of 32-bit floats converted from one fixed rate to another, with libsoxr.
//
// The filter is flat to 0.45 x the lower of the two rates (within 0.01 dB), and whatever would
// alias into that band is at least 96 dB down (16-bit precision; the stop band starts at
// 0.55 x the lower rate, so aliases land between 0.45 and 0.5 x it). It is minimum phase, and
// works on the smallest transforms the library has, so that it holds back as little as it can:
// about 4 ms at 48000 -> 16000 Hz. What it holds back is a number of output frames whatever the
// rates (70 to 115 of them at the lowest output rates), which at 1 Hz is more than a minute; the
// sink drains it where the audio stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

struct soxr;

namespace sysaudio {

// Where the filter's pass band ends and its stop band begins, as fractions of the lower rate's
// Nyquist frequency, and its precision in bits.
struct ResamplerFilter {
  double passbandEnd = 0;
  double stopbandBegin = 0;
  double precision = 0;
};

inline constexpr ResamplerFilter resamplerFilter{0.9, 1.1, 16};

class Resampler {
 public:
  struct Deleter {
    void operator()(soxr* handle) const;
  };
  using Handle = std::unique_ptr<soxr, Deleter>;

  // A resampler from inputRate to outputRate, both at least 1; none when the library refuses,
  // with its reason in error.
  static std::unique_ptr<Resampler> make(std::int64_t inputRate, std::int64_t outputRate,
                                         std::string& error);
  // How late a resampler from inputRate to outputRate puts what it is given, in output frames:
  // the centre of its response to a single frame, which a filter of minimum phase has at a
  // fraction of a frame to a few frames, depending on the rates (its group delay at low
  // frequencies). Measured on a resampler of its own, made for the purpose; none when the
  // library refuses the rates.
  static std::optional<double> delay(std::int64_t inputRate, std::int64_t outputRate);
  explicit Resampler(Handle handle) : handle_(std::move(handle)) {}

  struct Progress {
    std::size_t consumed = 0;
    std::size_t produced = 0;
  };

  // Takes input frames, as many as the room in output allows, and writes the output frames that
  // are ready. What the filter holds back comes with later calls.
  Progress process(std::span<const float> input, std::span<float> output);
  // Everything still held, as if silence followed: call until it writes nothing. The resampler
  // takes no more input afterwards.
  std::size_t drain(std::span<float> output);

 private:
  Handle handle_;
};

}  // namespace sysaudio
