// One channel of 32-bit floats converted from one fixed rate to another, with libsoxr.
//
// The filter is flat to 0.45 x the lower of the two rates (within 0.01 dB), and whatever would
// alias into that band is at least 96 dB down (16-bit precision; the stop band starts at
// 0.55 x the lower rate, so aliases land between 0.45 and 0.5 x it). It is minimum phase, and
// works on the smallest transforms the library has, so that it holds back as little as it can:
// about 4 ms at 48000 -> 16000 Hz. What it holds back is a number of output frames whatever the
// rates (70 to 115 of them at the lowest output rates), which at 1 Hz is more than a minute; the
// sink drains it where the audio stops.
//
// libsoxr 0.1.3 gets large ratios of upsampling wrong: at 44 times and more its filters of minimum
// phase make the tone come out 1 to 2 % too high (8000 -> 384000 Hz: 1 kHz becomes 1022 Hz;
// 1000 -> 48000 Hz, 4000 -> 192000 Hz alike), and at some such ratios it reads outside its
// buffers and crashes (2000 -> 192000 or 384000 Hz, 4000 -> 384000 Hz; from 1 or 3 Hz to 100 Hz
// and up at the smallest transforms), as a graph forced to a low rate would ask. So no step
// upsamples by more than 32: a larger ratio goes in steps, each the next 32 times the last, then
// the rest; and below 100 Hz a step uses the library's default transforms. The steps found
// clean, by pitch and under valgrind, are in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  // The steps, in order; at least one.
  explicit Resampler(std::vector<Handle> steps);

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
  // A step's output that the next step has not taken yet, from start to end.
  struct Between {
    std::vector<float> frames;
    std::size_t start = 0;
    std::size_t end = 0;
    bool empty() const { return start == end; }
  };

  // Runs step `step` once on what lies before it (the input, or the frames between it and the
  // one before), into what lies after it (output, or the frames between it and the next), when
  // there is something to run and room to run into. Whether anything moved.
  bool runStep(std::size_t step, std::span<const float> input, std::span<float> output,
               Progress& progress, bool draining);

  std::vector<Handle> steps_;
  // between_[i] lies between step i and step i + 1.
  std::vector<Between> between_;
  // Whether step i has given everything it held, once the input ended.
  std::vector<bool> drained_;
};

}  // namespace sysaudio
