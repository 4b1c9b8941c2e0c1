// Resampling libraries for one channel of 32-bit floats, side by side: CPU per minute of audio,
// passband flatness, stop-band rejection, SNR, latency, allocations per call after set-up, the
// long-run sample count, and what a change of input rate does to a steady tone.
//
// Usage: resampler_benchmark [--cpu] [--quality] [--latency] [--drift] [--alloc] [--rate-change]
//                            [--only NAME] [--conversion IN:OUT] [--seconds S] [--repeat N]
//        resampler_benchmark --instructions NAME IN:OUT [--seconds S]
// With no section named, every section runs. --instructions runs one candidate on one
// conversion for S seconds of audio (default 10) and nothing else, for callgrind:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*timedRun*'
//     resampler_benchmark --instructions soxr-hq 48000:16000
#include <malloc.h>
#if defined(SYSAUDIO_HAVE_SAMPLERATE)
#include <samplerate.h>
#endif
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rate_conversion.h"

// Every allocation in the process is counted while `countingAllocations` is set, so that the
// steady state of a resampler can be shown to allocate nothing.
namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<std::uint64_t> allocations{0};
void noteAllocation() {
  if (countingAllocations.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  noteAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  noteAllocation();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  noteAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  noteAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
  noteAllocation();
  *pointer = __libc_memalign(alignment, size);
  return *pointer != nullptr ? 0 : ENOMEM;
}
void free(void* pointer) {
  __libc_free(pointer);
}
}

namespace {

constexpr double pi = std::numbers::pi;

// One channel in, one channel out. process() consumes all of `in` and returns how many frames it
// wrote to `out`, which holds at least outputRoom(in.size()).
class Resampler {
 public:
  Resampler(double inRate, double outRate) : ratio_(outRate / inRate) {}
  virtual ~Resampler() = default;
  virtual std::size_t process(std::span<const float> in, std::span<float> out) = 0;
  // Everything still held, as if zeros followed the last input; the state is spent afterwards.
  virtual std::size_t flush(std::span<float> out) = 0;
  // The library's own figure for its delay, in output frames; negative when it has none.
  virtual double reportedDelay() const { return -1; }
  double ratio() const { return ratio_; }
  std::size_t outputRoom(std::size_t inFrames) const {
    return static_cast<std::size_t>(std::ceil(static_cast<double>(inFrames) * ratio_)) * 2 + 4096;
  }

 private:
  double ratio_;
};

class Soxr final : public Resampler {
 public:
  // precision 0 takes the recipe as it is; otherwise passband and stop band are set too (both
  // as fractions of the lower rate's Nyquist frequency).
  Soxr(double inRate, double outRate, unsigned long recipe, double precision = 0,
       double passbandEnd = 0, double stopbandBegin = 0, unsigned long flags = 0,
       unsigned log2DftSize = 0, bool variableRate = false)
      : Resampler(inRate, outRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(recipe, flags | (variableRate ? SOXR_VR : 0));
    if (precision > 0) {
      quality.precision = precision;
      quality.passband_end = passbandEnd;
      quality.stopband_begin = stopbandBegin;
    }
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    if (log2DftSize > 0) {
      // Smaller transforms: less audio held back for a block, more work per frame.
      runtime.log2_min_dft_size = log2DftSize;
      runtime.log2_large_dft_size = log2DftSize;
    }
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(inRate, outRate, 1, &error, &io, &quality, &runtime);
    if (error == nullptr && variableRate) {
      error = soxr_set_io_ratio(soxr_, inRate / outRate, 0);
    }
    if (error != nullptr) {
      soxr_delete(soxr_);
      soxr_ = nullptr;
    }
  }
  ~Soxr() override { soxr_delete(soxr_); }
  bool valid() const { return soxr_ != nullptr; }

  std::size_t process(std::span<const float> in, std::span<float> out) override {
    std::size_t written = 0;
    while (!in.empty()) {
      std::size_t taken = 0;
      std::size_t made = 0;
      soxr_process(soxr_, in.data(), in.size(), &taken, out.data() + written, out.size() - written,
                   &made);
      in = in.subspan(taken);
      written += made;
      if (taken == 0 && made == 0) {
        break;
      }
    }
    return written;
  }
  std::size_t flush(std::span<float> out) override {
    std::size_t written = 0;
    for (;;) {
      std::size_t made = 0;
      soxr_process(soxr_, nullptr, 0, nullptr, out.data() + written, out.size() - written, &made);
      if (made == 0) {
        return written;
      }
      written += made;
    }
  }
  double reportedDelay() const override { return soxr_delay(soxr_); }
  soxr_t handle() { return soxr_; }

 private:
  soxr_t soxr_ = nullptr;
};

class Speex final : public Resampler {
 public:
  Speex(std::uint32_t inRate, std::uint32_t outRate, int quality) : Resampler(inRate, outRate) {
    int error = 0;
    speex_ = speex_resampler_init(1, inRate, outRate, quality, &error);
    if (speex_ != nullptr) {
      speex_resampler_skip_zeros(speex_);
    }
  }
  ~Speex() override {
    if (speex_ != nullptr) {
      speex_resampler_destroy(speex_);
    }
  }
  bool valid() const { return speex_ != nullptr; }

  std::size_t process(std::span<const float> in, std::span<float> out) override {
    std::size_t written = 0;
    while (!in.empty()) {
      spx_uint32_t taken = static_cast<spx_uint32_t>(in.size());
      spx_uint32_t made = static_cast<spx_uint32_t>(out.size() - written);
      speex_resampler_process_float(speex_, 0, in.data(), &taken, out.data() + written, &made);
      in = in.subspan(taken);
      written += made;
      if (taken == 0 && made == 0) {
        break;
      }
    }
    return written;
  }
  std::size_t flush(std::span<float> out) override {
    const std::vector<float> zeros(
        static_cast<std::size_t>(speex_resampler_get_input_latency(speex_)), 0.0f);
    return process(zeros, out);
  }
  double reportedDelay() const override { return speex_resampler_get_output_latency(speex_); }
  SpeexResamplerState* handle() { return speex_; }

 private:
  SpeexResamplerState* speex_ = nullptr;
};

#if defined(SYSAUDIO_HAVE_SAMPLERATE)
class Samplerate final : public Resampler {
 public:
  Samplerate(double inRate, double outRate, int converter) : Resampler(inRate, outRate) {
    if (src_is_valid_ratio(ratio()) == 0) {
      return;
    }
    int error = 0;
    state_ = src_new(converter, 1, &error);
  }
  ~Samplerate() override {
    if (state_ != nullptr) {
      src_delete(state_);
    }
  }
  bool valid() const { return state_ != nullptr; }

  std::size_t process(std::span<const float> in, std::span<float> out) override {
    return run(in, out, false);
  }
  std::size_t flush(std::span<float> out) override { return run({}, out, true); }

 private:
  std::size_t run(std::span<const float> in, std::span<float> out, bool end) {
    std::size_t written = 0;
    for (;;) {
      SRC_DATA data{};
      data.data_in = in.data();
      data.input_frames = static_cast<long>(in.size());
      data.data_out = out.data() + written;
      data.output_frames = static_cast<long>(out.size() - written);
      data.src_ratio = ratio();
      data.end_of_input = end ? 1 : 0;
      if (src_process(state_, &data) != 0) {
        return written;
      }
      in = in.subspan(static_cast<std::size_t>(data.input_frames_used));
      written += static_cast<std::size_t>(data.output_frames_gen);
      if (in.empty() && (!end || data.output_frames_gen == 0)) {
        return written;
      }
      if (data.input_frames_used == 0 && data.output_frames_gen == 0) {
        return written;
      }
    }
  }

  SRC_STATE* state_ = nullptr;
};

#endif

// The same rate in and out: a copy, which is what a bypass costs.
class Bypass final : public Resampler {
 public:
  Bypass(double inRate, double outRate) : Resampler(inRate, outRate) {}
  std::size_t process(std::span<const float> in, std::span<float> out) override {
    std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  std::size_t flush(std::span<float>) override { return 0; }
  double reportedDelay() const override { return 0; }
};

struct Candidate {
  std::string name;
  std::string settings;
  std::function<std::unique_ptr<Resampler>(std::uint32_t in, std::uint32_t out)> make;
};

template <typename T, typename... Args>
std::unique_ptr<Resampler> madeIfValid(Args... args) {
  auto resampler = std::make_unique<T>(args...);
  if (!resampler->valid()) {
    return nullptr;
  }
  return resampler;
}

std::vector<Candidate> candidates() {
  std::vector<Candidate> list;
  const auto soxr = [&list](std::string name, std::string settings, unsigned long recipe,
                            double precision = 0, double passbandEnd = 0, double stopband = 0,
                            unsigned log2DftSize = 0, bool variableRate = false) {
    list.push_back({name, settings, [=](std::uint32_t in, std::uint32_t out) {
                      return madeIfValid<Soxr>(double(in), double(out), recipe, precision,
                                               passbandEnd, stopband, 0ul, log2DftSize,
                                               variableRate);
                    }});
  };
  soxr("soxr-lq", "SOXR_LQ", SOXR_LQ);
  soxr("soxr-mq", "SOXR_MQ", SOXR_MQ);
  soxr("soxr-hq", "SOXR_HQ (20 bit, passband 0.913, stop 1.0)", SOXR_HQ);
  soxr("soxr-vhq", "SOXR_VHQ (28 bit)", SOXR_VHQ);
  soxr("soxr-hq-min", "SOXR_HQ | SOXR_MINIMUM_PHASE", SOXR_HQ | SOXR_MINIMUM_PHASE);
  soxr("soxr-hq-mid", "SOXR_HQ | SOXR_INTERMEDIATE_PHASE", SOXR_HQ | SOXR_INTERMEDIATE_PHASE);
  // Just what the targets ask: flat to 0.9 of Nyquist (0.45 x the rate), and everything that
  // would alias below that down by the precision's worth; aliases land in 0.45..0.5 x the rate.
  soxr("soxr-16-wide", "16 bit, passband 0.9, stop 1.1", SOXR_16_BITQ, 16, 0.9, 1.1);
  soxr("soxr-16-wide-min", "16 bit, passband 0.9, stop 1.1, minimum phase",
       SOXR_16_BITQ | SOXR_MINIMUM_PHASE, 16, 0.9, 1.1);
  soxr("soxr-20-wide", "20 bit, passband 0.9, stop 1.1", SOXR_20_BITQ, 20, 0.9, 1.1);
  soxr("soxr-20-wide-min", "20 bit, passband 0.9, stop 1.1, minimum phase",
       SOXR_20_BITQ | SOXR_MINIMUM_PHASE, 20, 0.9, 1.1);
  soxr("soxr-hq-dft8", "SOXR_HQ, DFT sizes 2^8", SOXR_HQ, 0, 0, 0, 8);
  soxr("soxr-16-wide-dft8", "16 bit, passband 0.9, stop 1.1, DFT sizes 2^8", SOXR_16_BITQ, 16, 0.9,
       1.1, 8);
  soxr("soxr-hq-vr", "SOXR_HQ | SOXR_VR (variable rate), ratio set once", SOXR_HQ, 0, 0, 0, 0,
       true);
  soxr("soxr-16-wide-min-dft8", "16 bit, passband 0.9, stop 1.1, minimum phase, DFT sizes 2^8",
       SOXR_16_BITQ | SOXR_MINIMUM_PHASE, 16, 0.9, 1.1, 8);
  for (const int quality : {3, 5, 6, 7, 8, 10}) {
    list.push_back({"speex-" + std::to_string(quality), "quality " + std::to_string(quality),
                    [=](std::uint32_t in, std::uint32_t out) {
                      return madeIfValid<Speex>(in, out, quality);
                    }});
  }
#if defined(SYSAUDIO_HAVE_SAMPLERATE)
  const std::pair<const char*, int> sincConverters[] = {{"src-fastest", SRC_SINC_FASTEST},
                                                        {"src-medium", SRC_SINC_MEDIUM_QUALITY},
                                                        {"src-best", SRC_SINC_BEST_QUALITY}};
  for (const auto& converterEntry : sincConverters) {
    const int converter = converterEntry.second;
    const char* name = converterEntry.first;
    list.push_back(
        {name, src_get_name(converter), [converter](std::uint32_t in, std::uint32_t out) {
           return madeIfValid<Samplerate>(double(in), double(out), converter);
         }});
  }
#endif
  return list;
}

struct Conversion {
  std::uint32_t in;
  std::uint32_t out;
};

constexpr Conversion conversions[] = {
    {48000, 16000}, {48000, 44100},  {44100, 16000},  {48000, 8000},  {48000, 1},    {48000, 100},
    {48000, 96000}, {48000, 192000}, {48000, 384000}, {44100, 48000}, {48000, 48000}};

// Speex scales its filter with the ratio when it reduces the rate: at 48000 -> 1 that is millions
// of taps (tens of MB, see the set-up table), which the quality and CPU runs skip.
bool impractical(const Candidate& candidate, Conversion conversion) {
  return candidate.name.starts_with("speex") && conversion.in > 1000 * conversion.out;
}

std::unique_ptr<Resampler> make(const Candidate& candidate, Conversion conversion) {
  if (conversion.in == conversion.out) {
    return std::make_unique<Bypass>(conversion.in, conversion.out);
  }
  return candidate.make(conversion.in, conversion.out);
}

// ---------------------------------------------------------------------------------------------
// Signals and measurements

// A sine at `frequency` Hz sampled at `rate`, generated a block at a time with exact phase.
class Sine {
 public:
  Sine(double frequency, double rate, double amplitude)
      : step_(frequency / rate), amplitude_(amplitude) {}
  void fill(std::span<float> block) {
    for (float& sample : block) {
      sample = static_cast<float>(amplitude_ * std::sin(2 * pi * std::fmod(step_ * index_, 1.0)));
      ++index_;
    }
  }

 private:
  double step_;
  double amplitude_;
  std::uint64_t index_ = 0;
};

// Feeds a generator through the resampler in graph-sized blocks until `outFrames` have come out
// (or `maxInFrames` went in) and keeps the output, without the flush.
std::vector<float> resampleGenerated(Resampler& resampler, std::uint32_t inRate,
                                     std::size_t outFrames, std::uint64_t maxInFrames,
                                     const std::function<void(std::span<float>)>& generate) {
  const std::size_t block = std::max<std::size_t>(1, std::size_t(1024) * inRate / 48000);
  std::vector<float> in(block);
  std::vector<float> out(resampler.outputRoom(block));
  std::vector<float> result;
  result.reserve(outFrames + out.size());
  for (std::uint64_t done = 0; result.size() < outFrames && done < maxInFrames; done += block) {
    generate(in);
    const std::size_t made = resampler.process(in, out);
    result.insert(result.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made));
  }
  return result;
}

struct ToneFit {
  double amplitude = 0;
  double residualRms = 0;
};

// The least-squares sine at `cycles` per sample in samples, and what is left beside it.
ToneFit fitTone(std::span<const float> samples, double cycles) {
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * pi * std::fmod(cycles * double(i), 1.0);
    const double c = std::cos(phase);
    const double s = std::sin(phase);
    cc += c * c;
    ss += s * s;
    cs += c * s;
    yc += samples[i] * c;
    ys += samples[i] * s;
  }
  const double determinant = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / determinant;
  const double b = (ys * cc - yc * cs) / determinant;
  double residual = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * pi * std::fmod(cycles * double(i), 1.0);
    const double error = samples[i] - (a * std::cos(phase) + b * std::sin(phase));
    residual += error * error;
  }
  return {std::hypot(a, b), std::sqrt(residual / double(samples.size()))};
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (const float sample : samples) {
    sum += double(sample) * sample;
  }
  return std::sqrt(sum / double(samples.size()));
}

double decibels(double ratio) {
  return 20 * std::log10(ratio);
}

// How many output frames to leave out at the start (the filter's rise) and to measure, for a
// tone test at out Hz.
struct Window {
  std::size_t skip;
  std::size_t length;
};

Window toneWindow(std::uint32_t out) {
  if (out < 1000) {
    return {300, 200};
  }
  return {400 + out / 50, std::min<std::size_t>(out / 4, 12000)};
}

// Enough input for the window and whatever the resampler holds back (up to 2000 output frames
// or 20 s, whichever is more).
std::uint64_t inputFor(Window window, Conversion conversion) {
  const double outFrames =
      double(window.skip + window.length) + std::max(2000.0, 20.0 * conversion.out);
  return static_cast<std::uint64_t>(outFrames * conversion.in / conversion.out) + 4096;
}

std::optional<ToneFit> toneThrough(const Candidate& candidate, Conversion conversion,
                                   double frequency, double amplitude) {
  std::unique_ptr<Resampler> resampler = make(candidate, conversion);
  if (!resampler) {
    return std::nullopt;
  }
  const Window window = toneWindow(conversion.out);
  Sine sine(frequency, conversion.in, amplitude);
  const std::vector<float> output = resampleGenerated(
      *resampler, conversion.in, window.skip + window.length, inputFor(window, conversion),
      [&sine](std::span<float> block) { sine.fill(block); });
  if (output.size() < window.skip + window.length) {
    return std::nullopt;
  }
  return fitTone(std::span(output).subspan(window.skip, window.length), frequency / conversion.out);
}

struct Quality {
  double passbandDeviation = 0;         // dB, largest |gain| up to 0.45 x the lower rate
  double passbandLow = 0;               // dB, the lowest gain there
  double passbandHigh = 0;              // dB, the highest
  std::optional<double> stopband;       // dB below the input, of a tone at 0.6 x the output rate
  std::optional<double> worstStopband;  // the least attenuation of tones from 0.55 x the output
                                        // rate (which alias to 0.45 x) up to the input's Nyquist
  double snr = 0;                       // dB, of the in-band test tone
  double snrTone = 0;                   // Hz
};

std::optional<Quality> measureQuality(const Candidate& candidate, Conversion conversion) {
  const double band = 0.45 * std::min(conversion.in, conversion.out);
  const double amplitude = 0.5;
  Quality quality;
  quality.passbandLow = 1e9;
  quality.passbandHigh = -1e9;
  const int points = conversion.out < 1000 ? 6 : 24;
  for (int i = 1; i <= points; ++i) {
    // Denser toward the band's edge, where the filters roll off.
    const double x = double(i) / points;
    const double frequency = band * (1 - (1 - x) * (1 - x));
    const std::optional<ToneFit> fit = toneThrough(candidate, conversion, frequency, amplitude);
    if (!fit) {
      return std::nullopt;
    }
    const double gain = decibels(fit->amplitude / amplitude);
    quality.passbandLow = std::min(quality.passbandLow, gain);
    quality.passbandHigh = std::max(quality.passbandHigh, gain);
    quality.passbandDeviation = std::max(quality.passbandDeviation, std::abs(gain));
  }
  const auto attenuation = [&](double tone) -> std::optional<double> {
    std::unique_ptr<Resampler> resampler = make(candidate, conversion);
    const Window window = toneWindow(conversion.out);
    Sine sine(tone, conversion.in, amplitude);
    const std::vector<float> output = resampleGenerated(
        *resampler, conversion.in, window.skip + window.length, inputFor(window, conversion),
        [&sine](std::span<float> block) { sine.fill(block); });
    if (output.size() < window.skip + window.length) {
      return std::nullopt;
    }
    const double left = rms(std::span(output).subspan(window.skip, window.length));
    return decibels(amplitude / std::sqrt(2.0) / std::max(left, 1e-30));
  };
  if (0.6 * conversion.out < 0.5 * conversion.in) {
    quality.stopband = attenuation(0.6 * conversion.out);
    if (!quality.stopband) {
      return std::nullopt;
    }
    const double low = 0.55 * conversion.out;
    const double high = std::min(0.5 * conversion.in, 2.0 * conversion.out);
    const int tones = conversion.out < 1000 ? 4 : 12;
    for (int i = 0; i < tones; ++i) {
      const std::optional<double> rejected = attenuation(low + (high - low) * i / tones);
      if (rejected && (!quality.worstStopband || *rejected < *quality.worstStopband)) {
        quality.worstStopband = rejected;
      }
    }
  }
  quality.snrTone = conversion.out >= 4000 && conversion.in >= 4000 ? 1000.0 : 0.2 * band / 0.45;
  const std::optional<ToneFit> fit = toneThrough(candidate, conversion, quality.snrTone, amplitude);
  if (!fit) {
    return std::nullopt;
  }
  quality.snr = decibels(fit->amplitude / std::sqrt(2.0) / std::max(fit->residualRms, 1e-30));
  return quality;
}

// The time from a step in the input to the first output frame past half its height, fed in
// small blocks: what a click's arrival gains from the resampler. Also where that frame lies in
// the output's own timeline, against where the step is in time (0 when the library trims its
// start-up delay and the filter is linear phase).
struct Latency {
  double milliseconds = 0;
  double outputFrames = 0;
  double placement = 0;
  double reported = -1;
};

std::optional<Latency> latencyOfStepAt(const Candidate& candidate, Conversion conversion,
                                       double offsetFraction) {
  std::unique_ptr<Resampler> resampler = make(candidate, conversion);
  if (!resampler) {
    return std::nullopt;
  }
  // Zeros first, long enough for any start-up of the library's own to be over; then the step,
  // followed for up to 2000 output frames or 20 s.
  const double span = std::max(2000.0, 20.0 * conversion.out) / resampler->ratio();
  const std::uint64_t stepAt = static_cast<std::uint64_t>(span * (1 + offsetFraction / 20));
  const std::uint64_t total = stepAt + static_cast<std::uint64_t>(span);
  const std::size_t block = std::max<std::size_t>(
      4, static_cast<std::size_t>(double(conversion.in) / conversion.out / 16));
  std::vector<float> in(block);
  std::vector<float> out(resampler->outputRoom(block));
  std::uint64_t produced = 0;
  for (std::uint64_t done = 0; done < total; done += block) {
    for (std::size_t i = 0; i < block; ++i) {
      in[i] = done + i >= stepAt ? 0.9f : 0.0f;
    }
    const std::size_t made = resampler->process(in, out);
    for (std::size_t i = 0; i < made; ++i) {
      if (out[i] > 0.45f) {
        Latency latency;
        const double consumed = double(done + block - stepAt);
        latency.milliseconds = 1000 * consumed / conversion.in;
        latency.outputFrames = consumed * resampler->ratio();
        latency.placement = double(produced + i) - double(stepAt) * resampler->ratio();
        latency.reported = resampler->reportedDelay();
        return latency;
      }
    }
    produced += made;
  }
  return std::nullopt;
}

// The step at 8 places spread over 1/20 of the span, since block-wise libraries hold back a
// varying part of a block: the median and the largest.
struct LatencySpread {
  Latency median;
  double largestMilliseconds = 0;
};

std::optional<LatencySpread> measureLatency(const Candidate& candidate, Conversion conversion) {
  std::vector<Latency> all;
  for (int place = 0; place < 8; ++place) {
    const std::optional<Latency> latency = latencyOfStepAt(candidate, conversion, place / 8.0);
    if (!latency) {
      return std::nullopt;
    }
    all.push_back(*latency);
  }
  std::sort(all.begin(), all.end(),
            [](const Latency& a, const Latency& b) { return a.milliseconds < b.milliseconds; });
  return LatencySpread{all[all.size() / 2], all.back().milliseconds};
}

// ---------------------------------------------------------------------------------------------
// CPU

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Mixed material (a tone and quiet noise) a graph quantum (1024 frames at 48 kHz) at a time.
std::vector<float> material(std::uint32_t rate, std::size_t frames) {
  std::vector<float> samples(frames);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.02;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * pi * 440.0 * double(i) / rate) + hiss);
  }
  return samples;
}

// Runs `seconds` of material through a fresh resampler; kept out of line so that callgrind can
// collect exactly this.
__attribute__((noinline)) std::uint64_t timedRun(Resampler& resampler, std::span<const float> input,
                                                 std::size_t block, std::span<float> out,
                                                 std::uint64_t frames) {
  std::uint64_t made = 0;
  for (std::uint64_t done = 0; done < frames; done += block) {
    const std::size_t offset = static_cast<std::size_t>(done % (input.size() - block));
    made += resampler.process(input.subspan(offset, block), out);
  }
  return made;
}

struct Cpu {
  double minimum = 0;  // CPU ms per minute of audio
  double median = 0;
  double maximum = 0;
  std::uint64_t allocationsPerMinute = 0;
};

std::optional<Cpu> measureCpu(const Candidate& candidate, Conversion conversion, double seconds,
                              int repeat) {
  const std::size_t block = std::max<std::size_t>(1, std::size_t(1024) * conversion.in / 48000);
  const std::vector<float> input = material(conversion.in, conversion.in + block);
  const std::uint64_t frames = static_cast<std::uint64_t>(seconds * conversion.in) / block * block;
  std::vector<double> perMinute;
  std::uint64_t steadyAllocations = 0;
  for (int round = 0; round < repeat; ++round) {
    std::unique_ptr<Resampler> resampler = make(candidate, conversion);
    if (!resampler) {
      return std::nullopt;
    }
    std::vector<float> out(resampler->outputRoom(block));
    // One second to settle (first-call set-up and buffers reaching their size), not timed.
    timedRun(*resampler, input, block, out, conversion.in / block * block);
    allocations.store(0);
    countingAllocations.store(true);
    const double start = threadSeconds();
    timedRun(*resampler, input, block, out, frames);
    const double used = threadSeconds() - start;
    countingAllocations.store(false);
    steadyAllocations = std::max(steadyAllocations, allocations.load());
    perMinute.push_back(1000 * used * 60 * conversion.in / double(frames));
  }
  std::sort(perMinute.begin(), perMinute.end());
  return Cpu{perMinute.front(), perMinute[perMinute.size() / 2], perMinute.back(),
             static_cast<std::uint64_t>(double(steadyAllocations) * 60 * conversion.in / frames)};
}

// Set-up cost and the allocations it makes, once per resampler.
struct SetUp {
  double milliseconds = 0;
  std::uint64_t allocations = 0;
  std::uint64_t firstCallAllocations = 0;
  std::size_t heapBytes = 0;
};

std::optional<SetUp> measureSetUp(const Candidate& candidate, Conversion conversion) {
  const std::size_t block = std::max<std::size_t>(1, std::size_t(1024) * conversion.in / 48000);
  const std::vector<float> input = material(conversion.in, block);
  std::vector<float> out(
      static_cast<std::size_t>(block * double(conversion.out) / conversion.in) * 2 + 4096);
  const struct mallinfo2 before = mallinfo2();
  allocations.store(0);
  countingAllocations.store(true);
  const double start = threadSeconds();
  std::unique_ptr<Resampler> resampler = make(candidate, conversion);
  const double used = threadSeconds() - start;
  countingAllocations.store(false);
  if (!resampler) {
    return std::nullopt;
  }
  SetUp setUp{1000 * used, allocations.load(), 0, 0};
  allocations.store(0);
  countingAllocations.store(true);
  resampler->process(input, out);
  countingAllocations.store(false);
  setUp.firstCallAllocations = allocations.load();
  const struct mallinfo2 after = mallinfo2();
  const std::size_t held = after.uordblks + after.hblkhd;
  const std::size_t heldBefore = before.uordblks + before.hblkhd;
  setUp.heapBytes = held > heldBefore ? held - heldBefore : 0;
  return setUp;
}

// ---------------------------------------------------------------------------------------------
// Long-run sample count

struct Drift {
  std::int64_t heldAfterMinute = 0;  // expected minus produced, after one minute
  std::int64_t heldAtEnd = 0;        // the same after ten minutes
  std::int64_t afterFlush = 0;       // produced with the flush, minus expected
};

std::optional<Drift> measureDrift(const Candidate& candidate, Conversion conversion,
                                  double minutes) {
  std::unique_ptr<Resampler> resampler = make(candidate, conversion);
  if (!resampler) {
    return std::nullopt;
  }
  // Blocks of varying size, as a graph's quantum and a converter's requests vary.
  const std::size_t sizes[] = {1024, 480, 1023, 256, 2048, 77};
  std::vector<float> input = material(conversion.in, 4096);
  std::vector<float> out(resampler->outputRoom(4096));
  const std::uint64_t perMinute = std::uint64_t(60) * conversion.in;
  const std::uint64_t total = static_cast<std::uint64_t>(minutes * double(perMinute));
  std::uint64_t done = 0;
  std::uint64_t produced = 0;
  Drift drift;
  const auto expected = [&conversion](std::uint64_t frames) {
    return static_cast<std::int64_t>(frames * conversion.out / conversion.in);
  };
  for (std::size_t round = 0; done < total; ++round) {
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(
        sizes[round % std::size(sizes)] * conversion.in / 48000 + 1, total - done));
    const bool crossesMinute = done < perMinute && done + frames >= perMinute;
    const std::size_t first = crossesMinute ? static_cast<std::size_t>(perMinute - done) : frames;
    produced += resampler->process({input.data(), first}, out);
    done += first;
    if (crossesMinute) {
      drift.heldAfterMinute = expected(done) - static_cast<std::int64_t>(produced);
      produced += resampler->process({input.data() + first, frames - first}, out);
      done += frames - first;
    }
  }
  drift.heldAtEnd = expected(done) - static_cast<std::int64_t>(produced);
  std::vector<float> tail(resampler->outputRoom(std::uint64_t(conversion.in) * 400));
  produced += resampler->flush(tail);
  drift.afterFlush = static_cast<std::int64_t>(produced) - expected(done);
  return drift;
}

// ---------------------------------------------------------------------------------------------
// A change of input rate in a steady tone

// One way of following a change of input rate. process() is called with each block and the rate
// it was captured at; a new rate is the change. Output frames are counted from the start of the
// stream, at the output rate.
class RateFollower {
 public:
  virtual ~RateFollower() = default;
  virtual std::size_t process(std::uint32_t rate, std::span<const float> in,
                              std::span<float> out) = 0;
};

using MakeResampler = std::function<std::unique_ptr<Resampler>(std::uint32_t in)>;

// Flushes the old resampler (its end rings into zeros) and starts a new one from silence.
class FlushAndRestart final : public RateFollower {
 public:
  explicit FlushAndRestart(MakeResampler make) : make_(std::move(make)) {}
  std::size_t process(std::uint32_t rate, std::span<const float> in,
                      std::span<float> out) override {
    std::size_t written = 0;
    if (rate != rate_) {
      if (resampler_) {
        written = resampler_->flush(out);
      }
      resampler_ = make_(rate);
      rate_ = rate;
    }
    return written + resampler_->process(in, out.subspan(written));
  }

 private:
  MakeResampler make_;
  std::unique_ptr<Resampler> resampler_;
  std::uint32_t rate_ = 0;
};

// Speex keeps its history through a new rate (speex_resampler_set_rate).
class SpeexSetRate final : public RateFollower {
 public:
  SpeexSetRate(std::uint32_t out, int quality) : out_(out), quality_(quality) {}
  std::size_t process(std::uint32_t rate, std::span<const float> in,
                      std::span<float> out) override {
    if (!speex_) {
      speex_ = std::make_unique<Speex>(rate, out_, quality_);
    } else if (rate != rate_) {
      speex_resampler_set_rate(speex_->handle(), rate, out_);
    }
    rate_ = rate;
    return speex_->process(in, out);
  }

 private:
  std::uint32_t out_;
  int quality_;
  std::unique_ptr<Speex> speex_;
  std::uint32_t rate_ = 0;
};

// The old resampler's response and the new one's, added where they overlap. The old one is fed
// zeros past the change and flushed, so that its ringing after the change comes out whole; the
// new one starts on zeros placed before the change, so that its output starts exactly where the
// old one's output had got to (the frames it held back) and its rise overlaps the old one's
// fall. Each half is what a linear filter makes of the input on its side of the change, so the
// sum is the response to the whole input; only the new one's start time is rounded to its own
// sample grid (at most half an input frame).
class OverlapAdd final : public RateFollower {
 public:
  OverlapAdd(MakeResampler make, std::uint32_t out) : make_(std::move(make)), out_(out) {}
  std::size_t process(std::uint32_t rate, std::span<const float> in,
                      std::span<float> out) override {
    if (rate != rate_) {
      change(rate);
    }
    const std::size_t made = resampler_->process(in, out);
    consumed_ += in.size();
    return addTail(out.first(made));
  }

 private:
  void change(std::uint32_t rate) {
    std::vector<float> lead;
    if (resampler_) {
      // Where the change falls in the output's frames (not a whole frame in general).
      const double changeAt = origin_ + double(consumed_) * out_ / rate_;
      // The old one's ringing: 50 ms of zeros, then everything it holds.
      std::vector<float> zeros(rate_ / 20, 0.0f);
      tail_.assign(resampler_->outputRoom(zeros.size()) + out_, 0.0f);
      std::size_t made = resampler_->process(zeros, tail_);
      made += resampler_->flush(std::span(tail_).subspan(made));
      tail_.resize(made);
      // The new one starts where the old one's output got to before the ringing: its first
      // frame is the next frame of the stream.
      const double leadFrames = (changeAt - double(emitted_)) * rate / out_;
      lead.assign(static_cast<std::size_t>(std::max(0.0, std::round(leadFrames))), 0.0f);
      origin_ = double(emitted_);
    }
    resampler_ = make_(rate);
    rate_ = rate;
    consumed_ = 0;
    if (!lead.empty()) {
      std::vector<float> scratch(resampler_->outputRoom(lead.size()));
      const std::size_t made = resampler_->process(lead, scratch);
      // The rise on zeros: nearly nothing, and the start of the stream after the change.
      pending_.assign(scratch.begin(), scratch.begin() + std::ptrdiff_t(made));
    }
  }

  // The old tail added onto the new output; frames the new one made for the lead come first.
  std::size_t addTail(std::span<float> made) {
    std::vector<float> result(pending_);
    result.insert(result.end(), made.begin(), made.end());
    pending_.clear();
    const std::size_t overlap = std::min(result.size(), tail_.size());
    for (std::size_t i = 0; i < overlap; ++i) {
      result[i] += tail_[i];
    }
    tail_.erase(tail_.begin(), tail_.begin() + std::ptrdiff_t(overlap));
    std::copy(result.begin(), result.end(), made.data());
    emitted_ += result.size();
    return result.size();
  }

  MakeResampler make_;
  std::uint32_t out_;
  std::unique_ptr<Resampler> resampler_;
  std::uint32_t rate_ = 0;
  std::uint64_t consumed_ = 0;  // input frames into the current resampler, after its lead
  double origin_ = 0;           // the output frame where the current resampler's input began
  std::uint64_t emitted_ = 0;
  std::vector<float> tail_;
  std::vector<float> pending_;
};

// What sysaudio itself does: its own conversion (src/rate_conversion.h), overlap-add with each
// minimum-phase resampler's delay measured and made up for.
class SysaudioConversion final : public RateFollower {
 public:
  explicit SysaudioConversion(std::uint32_t out) : conversion_(out) {}
  std::size_t process(std::uint32_t rate, std::span<const float> in,
                      std::span<float> out) override {
    conversion_.feed(in, rate);
    std::size_t written = 0;
    for (std::span<const float> piece = conversion_.next(); !piece.empty();
         piece = conversion_.next()) {
      std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
      written += piece.size();
    }
    return written;
  }

 private:
  sysaudio::RateConversion conversion_;
};

struct RateChangeResult {
  double transientDb = 0;       // largest deviation from the tone near the change, dB re the tone
  double steadyDb = 0;          // the same measure away from the change
  double dipDb = 0;             // the lowest 1 ms RMS near the change, dB re the tone's RMS
  double timingShift = 0;       // output frames the tone moved by across the change
  std::int64_t countError = 0;  // frames out minus time x rate over the whole run
};

// Fits the tone on output[from, from + length) in the stream's own frame numbers.
std::pair<double, double> fitAt(std::span<const float> output, double cycles, std::size_t from,
                                std::size_t length) {
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (std::size_t i = from; i < from + length; ++i) {
    const double c = std::cos(2 * pi * cycles * double(i));
    const double s = std::sin(2 * pi * cycles * double(i));
    cc += c * c, ss += s * s, cs += c * s, yc += output[i] * c, ys += output[i] * s;
  }
  const double determinant = cc * ss - cs * cs;
  return {(yc * ss - ys * cs) / determinant, (ys * cc - yc * cs) / determinant};
}

RateChangeResult analyseRateChange(std::span<const float> output, double frequency,
                                   std::uint32_t out, std::size_t changeAt) {
  const double cycles = frequency / out;
  const std::size_t fitLength = out / 4;
  const auto before = fitAt(output, cycles, changeAt - out / 10 - fitLength, fitLength);
  const auto after = fitAt(output, cycles, changeAt + out / 10, fitLength);
  const auto tone = [&](std::pair<double, double> fit, std::size_t i) {
    return fit.first * std::cos(2 * pi * cycles * double(i)) +
           fit.second * std::sin(2 * pi * cycles * double(i));
  };
  const double amplitude = std::hypot(before.first, before.second);
  RateChangeResult result;
  double steady = 0;
  for (std::size_t i = changeAt - out / 2; i < changeAt - out / 4; ++i) {
    steady = std::max(steady, std::abs(output[i] - tone(before, i)));
  }
  double peak = 0;
  const std::size_t around = out / 50;  // 20 ms either side
  for (std::size_t i = changeAt - around; i < changeAt + around; ++i) {
    peak = std::max(peak, std::abs(output[i] - tone(i < changeAt ? before : after, i)));
  }
  double lowest = 1e9;
  const std::size_t window = std::max<std::size_t>(out / 1000, 4);
  for (std::size_t i = changeAt - around; i + window < changeAt + around; ++i) {
    lowest = std::min(lowest, rms(output.subspan(i, window)));
  }
  result.transientDb = decibels(std::max(peak, 1e-12) / amplitude);
  result.steadyDb = decibels(std::max(steady, 1e-12) / amplitude);
  result.dipDb = decibels(lowest / (amplitude / std::sqrt(2.0)));
  double shift = std::atan2(after.second, after.first) - std::atan2(before.second, before.first);
  shift = std::remainder(shift, 2 * pi);
  result.timingShift = shift / (2 * pi * cycles);
  return result;
}

void runRateChange() {
  std::printf(
      "\n## A change of input rate in a steady 1 kHz tone (output 16000 Hz)\n\n"
      "blocks of 1024 frames at 48 kHz (scaled to the rate); the tone's phase runs on "
      "in time across the change, as a graph's does. transient: the largest deviation "
      "from the tone within 20 ms of the change (the tone fitted before it, and after "
      "it); dip: the lowest 1 ms RMS there; timing: how far the tone after the change "
      "is shifted against the one before (output frames); count: frames out minus "
      "time x 16000 at the end (before any flush)\n\n");
  std::printf(
      "| strategy | change | transient (dB re tone) | steady (dB) | dip (dB) | timing "
      "(frames) | count |\n|---|---|---|---|---|---|---|\n");
  const std::uint32_t out = 16000;
  const auto soxrHq = [out](std::uint32_t in) -> std::unique_ptr<Resampler> {
    return std::make_unique<Soxr>(in, out, SOXR_HQ);
  };
  const auto speex7 = [out](std::uint32_t in) -> std::unique_ptr<Resampler> {
    return std::make_unique<Speex>(in, out, 7);
  };
  const std::pair<std::uint32_t, std::uint32_t> changes[] = {
      {48000, 44100}, {44100, 48000}, {48000, 96000}, {48000, 16000}};
  for (const auto& [before, after] : changes) {
    std::vector<std::pair<std::string, std::unique_ptr<RateFollower>>> followers;
    followers.emplace_back(
        "sysaudio (16 bit, 0.9/1.1, minimum phase, 2^8): overlap-add, delays "
        "made up for",
        std::make_unique<SysaudioConversion>(out));
    followers.emplace_back("soxr-hq: flush, new from silence",
                           std::make_unique<FlushAndRestart>(soxrHq));
    followers.emplace_back("soxr-hq: overlap-add", std::make_unique<OverlapAdd>(soxrHq, out));
    followers.emplace_back("speex-7: flush, new from silence",
                           std::make_unique<FlushAndRestart>(speex7));
    followers.emplace_back("speex-7: overlap-add", std::make_unique<OverlapAdd>(speex7, out));
    followers.emplace_back("speex-7: set_rate, history kept",
                           std::make_unique<SpeexSetRate>(out, 7));
    for (auto& [name, follower] : followers) {
      const double frequency = 1000;
      const double switchSeconds = 1.0;
      const double totalSeconds = 2.0;
      std::vector<float> output;
      std::vector<float> buffer(1 << 18);
      std::vector<float> block;
      double time = 0;
      double changeTime = 0;
      std::uint32_t rate = before;
      while (time < totalSeconds) {
        if (time >= switchSeconds && rate == before) {
          rate = after;
          changeTime = time;
        }
        // The tone's phase from the frame count at each rate, so that time stays exact.
        const std::size_t frames = std::size_t(1024) * rate / 48000;
        block.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
          block[i] =
              static_cast<float>(0.5 * std::sin(2 * pi * frequency * (time + double(i) / rate)));
        }
        time += double(frames) / rate;
        const std::size_t made = follower->process(rate, block, buffer);
        output.insert(output.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(made));
      }
      const auto changeAt = static_cast<std::size_t>(std::llround(changeTime * out));
      RateChangeResult result = analyseRateChange(output, frequency, out, changeAt);
      result.countError = static_cast<std::int64_t>(output.size()) - std::llround(time * out);
      std::printf("| %s | %u -> %u | %.1f | %.1f | %.1f | %+.3f | %lld |\n", name.c_str(), before,
                  after, result.transientDb, result.steadyDb, result.dipDb, result.timingShift,
                  static_cast<long long>(result.countError));
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct Options {
  bool cpu = false;
  bool quality = false;
  bool latency = false;
  bool drift = false;
  bool alloc = false;
  bool rateChange = false;
  std::string only;
  std::optional<Conversion> conversion;
  double seconds = 60;
  int repeat = 5;
  std::string instructions;
};

std::optional<Conversion> parseConversion(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const long in = std::strtol(std::string(text.substr(0, colon)).c_str(), nullptr, 10);
  const long out = std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
  if (in <= 0 || out <= 0) {
    return std::nullopt;
  }
  return Conversion{static_cast<std::uint32_t>(in), static_cast<std::uint32_t>(out)};
}

bool selected(const Options& options, const Candidate& candidate) {
  return options.only.empty() || candidate.name.starts_with(options.only);
}

std::vector<Conversion> selectedConversions(const Options& options) {
  if (options.conversion) {
    return {*options.conversion};
  }
  return {std::begin(conversions), std::end(conversions)};
}

std::string label(Conversion conversion) {
  return std::to_string(conversion.in) + " -> " + std::to_string(conversion.out);
}

void printCandidates(const std::vector<Candidate>& list, const Options& options) {
  std::printf("## Candidates\n\n| name | settings |\n|---|---|\n");
  for (const Candidate& candidate : list) {
    if (selected(options, candidate)) {
      std::printf("| %s | %s |\n", candidate.name.c_str(), candidate.settings.c_str());
    }
  }
}

void runQuality(const std::vector<Candidate>& list, const Options& options) {
  std::printf(
      "\n## Quality\n\npassband: gain range (dB) of tones up to 0.45 x the lower rate; "
      "stop band: attenuation (dB) of a tone at 0.6 x the output rate, and the worst of tones "
      "from 0.55 x the output rate to the lower of 2 x it and the input's Nyquist; SNR (dB) "
      "of an in-band tone at half scale (1 kHz, or 0.2 x the lower rate)\n\n");
  std::printf(
      "| candidate | conversion | passband min..max (dB) | max abs dev | stop band (dB) | "
      "SNR (dB) @ tone |\n|---|---|---|---|---|---|\n");
  for (const Conversion conversion : selectedConversions(options)) {
    if (conversion.in == conversion.out) {
      continue;
    }
    for (const Candidate& candidate : list) {
      if (!selected(options, candidate)) {
        continue;
      }
      if (impractical(candidate, conversion)) {
        std::printf("| %s | %s | skipped (see set-up) |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      const std::optional<Quality> quality = measureQuality(candidate, conversion);
      if (!quality) {
        std::printf("| %s | %s | unsupported | | | |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      std::string stop = "n/a (0.6 x out above the input Nyquist)";
      if (quality->stopband) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f (worst %.1f)", *quality->stopband,
                      quality->worstStopband.value_or(0));
        stop = text;
      }
      std::printf("| %s | %s | %+.4f..%+.4f | %.4f | %s | %.1f @ %g Hz |\n", candidate.name.c_str(),
                  label(conversion).c_str(), quality->passbandLow, quality->passbandHigh,
                  quality->passbandDeviation, stop.c_str(), quality->snr, quality->snrTone);
      std::fflush(stdout);
    }
  }
}

void runLatency(const std::vector<Candidate>& list, const Options& options) {
  std::printf(
      "\n## Latency\n\nfrom a step in the input to its half height in the output, fed "
      "in blocks of 1/16 output frame (at least 4 input frames), the step at 8 places: median "
      "and largest; placement: the step's output frame against its time x rate\n\n");
  std::printf(
      "| candidate | conversion | latency median (ms) | (output frames) | largest (ms) | "
      "placement (frames) |\n|---|---|---|---|---|---|\n");
  for (const Conversion conversion : selectedConversions(options)) {
    if (conversion.in == conversion.out) {
      continue;
    }
    for (const Candidate& candidate : list) {
      if (!selected(options, candidate)) {
        continue;
      }
      if (impractical(candidate, conversion)) {
        std::printf("| %s | %s | skipped (see set-up) |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      const std::optional<LatencySpread> latency = measureLatency(candidate, conversion);
      if (!latency) {
        std::printf("| %s | %s | unsupported | | | |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      std::printf("| %s | %s | %.2f | %.1f | %.2f | %.1f |\n", candidate.name.c_str(),
                  label(conversion).c_str(), latency->median.milliseconds,
                  latency->median.outputFrames, latency->largestMilliseconds,
                  latency->median.placement);
      std::fflush(stdout);
    }
  }
}

void runCpu(const std::vector<Candidate>& list, const Options& options) {
  std::printf(
      "\n## CPU\n\nCPU ms per minute of audio (thread CPU time), %g s of material in "
      "blocks of 1024 frames at 48 kHz (scaled to the input rate), after 1 s not timed; "
      "min / median / max of %d runs; allocations per minute in the timed part\n\n",
      options.seconds, options.repeat);
  std::printf(
      "| candidate | conversion | min | median | max | allocations/min |\n"
      "|---|---|---|---|---|---|\n");
  for (const Conversion conversion : selectedConversions(options)) {
    for (const Candidate& candidate : list) {
      if (!selected(options, candidate)) {
        continue;
      }
      if (impractical(candidate, conversion)) {
        std::printf("| %s | %s | skipped (see set-up) |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      const std::optional<Cpu> cpu =
          measureCpu(candidate, conversion, options.seconds, options.repeat);
      if (!cpu) {
        std::printf("| %s | %s | unsupported | | | |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      std::printf("| %s | %s | %.2f | %.2f | %.2f | %llu |\n", candidate.name.c_str(),
                  label(conversion).c_str(), cpu->minimum, cpu->median, cpu->maximum,
                  static_cast<unsigned long long>(cpu->allocationsPerMinute));
      std::fflush(stdout);
      if (conversion.in == conversion.out) {
        break;  // the bypass is the same for every candidate
      }
    }
  }
}

void runSetUp(const std::vector<Candidate>& list, const Options& options) {
  std::printf(
      "\n## Set-up\n\ncreation time (ms), allocations at creation and in the first "
      "call, heap held after the first call (KiB)\n\n");
  std::printf(
      "| candidate | conversion | create (ms) | allocations | first call | heap (KiB) |\n"
      "|---|---|---|---|---|---|\n");
  for (const Conversion conversion : selectedConversions(options)) {
    if (conversion.in == conversion.out) {
      continue;
    }
    for (const Candidate& candidate : list) {
      if (!selected(options, candidate)) {
        continue;
      }
      const std::optional<SetUp> setUp = measureSetUp(candidate, conversion);
      if (!setUp) {
        std::printf("| %s | %s | unsupported | | | |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      std::printf("| %s | %s | %.2f | %llu | %llu | %zu |\n", candidate.name.c_str(),
                  label(conversion).c_str(), setUp->milliseconds,
                  static_cast<unsigned long long>(setUp->allocations),
                  static_cast<unsigned long long>(setUp->firstCallAllocations),
                  setUp->heapBytes / 1024);
      std::fflush(stdout);
    }
  }
}

void runDrift(const std::vector<Candidate>& list, const Options& options) {
  std::printf(
      "\n## Sample count over 10 minutes\n\nexpected = input frames x out / in "
      "(rounded down); held: expected - produced before any flush\n\n");
  std::printf(
      "| candidate | conversion | held after 1 min | held after 10 min | "
      "with flush - expected |\n|---|---|---|---|---|\n");
  for (const Conversion conversion : selectedConversions(options)) {
    if (conversion.in == conversion.out) {
      continue;
    }
    for (const Candidate& candidate : list) {
      if (!selected(options, candidate)) {
        continue;
      }
      if (impractical(candidate, conversion)) {
        std::printf("| %s | %s | skipped (see set-up) |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      const std::optional<Drift> drift = measureDrift(candidate, conversion, 10);
      if (!drift) {
        std::printf("| %s | %s | unsupported | | |\n", candidate.name.c_str(),
                    label(conversion).c_str());
        continue;
      }
      std::printf("| %s | %s | %lld | %lld | %lld |\n", candidate.name.c_str(),
                  label(conversion).c_str(), static_cast<long long>(drift->heldAfterMinute),
                  static_cast<long long>(drift->heldAtEnd),
                  static_cast<long long>(drift->afterFlush));
      std::fflush(stdout);
    }
  }
}

int runInstructions(const std::vector<Candidate>& list, const Options& options) {
  const auto found = std::find_if(list.begin(), list.end(), [&options](const Candidate& c) {
    return c.name == options.instructions;
  });
  if (found == list.end() || !options.conversion) {
    std::fprintf(stderr, "--instructions needs a candidate's name and IN:OUT\n");
    return 2;
  }
  const Conversion conversion = *options.conversion;
  const std::size_t block = std::max<std::size_t>(1, std::size_t(1024) * conversion.in / 48000);
  const std::vector<float> input = material(conversion.in, conversion.in + block);
  std::unique_ptr<Resampler> resampler = make(*found, conversion);
  if (!resampler) {
    std::fprintf(stderr, "unsupported\n");
    return 1;
  }
  std::vector<float> out(resampler->outputRoom(block));
  timedRun(*resampler, input, block, out, conversion.in / block * block);
  const std::uint64_t frames =
      static_cast<std::uint64_t>(options.seconds * conversion.in) / block * block;
  const std::uint64_t made = timedRun(*resampler, input, block, out, frames);
  std::printf("%s %s: %llu frames in, %llu out\n", found->name.c_str(), label(conversion).c_str(),
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(made));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (argument == "--cpu") {
      options.cpu = true;
    } else if (argument == "--quality") {
      options.quality = true;
    } else if (argument == "--latency") {
      options.latency = true;
    } else if (argument == "--drift") {
      options.drift = true;
    } else if (argument == "--alloc") {
      options.alloc = true;
    } else if (argument == "--rate-change") {
      options.rateChange = true;
    } else if (argument == "--only") {
      options.only = value();
    } else if (argument == "--conversion") {
      options.conversion = parseConversion(value());
    } else if (argument == "--seconds") {
      options.seconds = std::strtod(std::string(value()).c_str(), nullptr);
    } else if (argument == "--repeat") {
      options.repeat = std::max(1, std::atoi(std::string(value()).c_str()));
    } else if (argument == "--instructions") {
      options.instructions = value();
      options.conversion = parseConversion(value());
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  const std::vector<Candidate> list = candidates();
  if (!options.instructions.empty()) {
    return runInstructions(list, options);
  }
  const bool all = !options.cpu && !options.quality && !options.latency && !options.drift &&
                   !options.alloc && !options.rateChange;
  printCandidates(list, options);
  if (all || options.quality) {
    runQuality(list, options);
  }
  if (all || options.latency) {
    runLatency(list, options);
  }
  if (all || options.alloc) {
    runSetUp(list, options);
  }
  if (all || options.cpu) {
    runCpu(list, options);
  }
  if (all || options.drift) {
    runDrift(list, options);
  }
  if (all || options.rateChange) {
    runRateChange();
  }
  return 0;
}
