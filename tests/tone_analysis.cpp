/*
 * Builds test signals and measures captured ones, as free functions with no state shared between
 * calls. stereoSamples and channelSamples synthesize sine tones with raised-cosine fades as
 * interleaved floats, and writeWav saves them as a 32-bit float WAV file. blockAmplitudes and
 * toneAmplitude measure level per block with a flat-top window and Goertzel, taking the median.
 * phaseSlips compares Hann-windowed block phasors two blocks apart to find lost or gained samples.
 * zeroCrossingFrequency, toneFrequency and fitTone estimate frequency, or fit amplitude and phase
 * by least squares.
 */
#include "tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace sysaudio::test {

namespace {

// The middle one of values (the upper of the two middle ones for an even count); 0 for none.
double medianOf(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // nth_element puts at middle the value that sorting would put there, without sorting the rest.
  // For example {3,1,4,2} gives index 2, which is 3. The values are a copy, since they are taken
  // by value.
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Appends the low size bytes of value, least significant first; for example 18 with size 2 gives
// 0x12 then 0x00. Higher bytes are dropped.
void putLittleEndian(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

// The 5-term flat-top window (coefficients as in SciPy's "flattop").
std::vector<double> flatTopWindow(std::size_t size) {
  static constexpr double a[] = {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368};
  std::vector<double> window(size);
  // Dividing by size-1 makes the window symmetric: the first and last points both sit at a whole
  // turn. A size of 1 would divide by zero, which is why blockAmplitudes rejects blocks of fewer
  // than two samples before calling this.
  const double step = 2 * std::numbers::pi / static_cast<double>(size - 1);
  for (std::size_t n = 0; n < size; ++n) {
    const double x = step * static_cast<double>(n);
    // At the centre x is pi, every term adds, and the coefficients sum to about 1. At both ends
    // the value is near zero.
    window[n] = a[0] - a[1] * std::cos(x) + a[2] * std::cos(2 * x) - a[3] * std::cos(3 * x) +
                a[4] * std::cos(4 * x);
  }
  return window;
}

double windowedAmplitude(std::span<const float> block, const std::vector<double>& window,
                         double omega) {
  // Goertzel at an arbitrary (not necessarily whole-bin) frequency: the magnitude of the
  // windowed block's DFT there.
  const double coefficient = 2 * std::cos(omega);
  double previous = 0;
  double beforePrevious = 0;
  double windowSum = 0;
  for (std::size_t n = 0; n < block.size(); ++n) {
    // Goertzel recurrence s[n] = w[n]x[n] + 2cos(omega)s[n-1] - s[n-2]. It needs no table of bins,
    // so omega may fall between them.
    const double current = window[n] * block[n] + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
    windowSum += window[n];
  }
  // The last two states give the DFT at omega up to a pure phase factor, which leaves the
  // magnitude unchanged.
  const double real = previous - beforePrevious * std::cos(omega);
  const double imaginary = beforePrevious * std::sin(omega);
  // A sine of amplitude A contributes A/2 times the window's sum at its frequency. Doubling and
  // dividing by that sum therefore returns A itself, for example 0.5 for a tone at 0.5.
  return 2 * std::hypot(real, imaginary) / windowSum;
}

// The gain of frame i of frames with a raised-cosine fade of fadeFrames at each end.
double fadeGain(std::size_t i, std::size_t frames, std::size_t fadeFrames) {
  // The distance to the nearer end, for example frames 10 and i 8 give 1. Callers pass i < frames
  // only, so frames - 1 cannot wrap.
  const std::size_t fromEdge = std::min(i, frames - 1 - i);
  // The gain is 0 at an edge frame and reaches 1 after fadeFrames. With fadeFrames 4 and fromEdge
  // 2 it is 0.5 - 0.5cos(pi/2) = 0.5. A fadeFrames of 0 leaves every frame at 1.
  return fromEdge < fadeFrames
             ? 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(fromEdge) /
                                    static_cast<double>(fadeFrames))
             : 1.0;
}

// The Hann-windowed block's DFT at omega, as a phasor.
std::complex<double> blockPhasor(std::span<const float> block, double omega) {
  // turn holds e^(-i omega n), advanced by one multiplication a sample instead of a polar call.
  const std::complex<double> step = std::polar(1.0, -omega);
  std::complex<double> turn = 1;
  std::complex<double> sum = 0;
  const double size = static_cast<double>(block.size());
  for (std::size_t n = 0; n < block.size(); ++n) {
    // A periodic Hann window (it divides by size, not size - 1), unlike the symmetric flat-top
    // one.
    const double window =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / size);
    sum += window * static_cast<double>(block[n]) * turn;
    turn *= step;
  }
  // The sum is left unnormalised, because phaseSlips uses only the angle between two phasors.
  return sum;
}

}  // namespace

std::vector<float> stereoSamples(const StereoTone& tone, int rate) {
  // Durations are rounded to whole frames, for example 0.3 s at 48000 gives 14400.
  const auto silent = static_cast<std::size_t>(std::lround(tone.silenceBefore * rate));
  const auto frames = static_cast<std::size_t>(std::lround(tone.seconds * rate));
  const auto silentAfter = static_cast<std::size_t>(std::lround(tone.silenceAfter * rate));
  // Capping the fade at half the frames keeps the fade-in and fade-out from overlapping. A fade of
  // 0.005 s at 48000 is 240 frames.
  const auto fadeFrames =
      std::min(frames / 2, static_cast<std::size_t>(std::lround(tone.fade * rate)));
  // The vector starts at zero, so the silence before and after needs no writing; only tone frames
  // are filled.
  std::vector<float> samples((silent + frames + silentAfter) * 2, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double gain = fadeGain(i, frames, fadeFrames);
    // The phase counts from the tone's first frame, not from the start of the buffer.
    const double value =
        gain * std::sin(2 * std::numbers::pi * tone.frequency * static_cast<double>(i) / rate);
    samples[2 * (silent + i)] = static_cast<float>(tone.left * value);
    samples[2 * (silent + i) + 1] = static_cast<float>(tone.right * value);
  }
  return samples;
}

// Each channel has its own frequency and amplitude but shares the fade, frame-major interleaved.
// No channels give an empty vector.
std::vector<float> channelSamples(std::span<const ChannelTone> channels, double seconds,
                                  double fade, int rate) {
  const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
  const auto fadeFrames = std::min(frames / 2, static_cast<std::size_t>(std::lround(fade * rate)));
  std::vector<float> samples(frames * channels.size(), 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double gain = fadeGain(i, frames, fadeFrames);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      samples[i * channels.size() + c] = static_cast<float>(
          channels[c].amplitude * gain *
          std::sin(2 * std::numbers::pi * channels[c].frequency * static_cast<double>(i) / rate));
    }
  }
  return samples;
}

void writeWav(const std::string& path, int rate, int channels, std::span<const float> interleaved) {
  constexpr std::uint32_t formatIeeeFloat = 3;
  constexpr std::uint32_t bytesPerSample = 4;
  const auto dataSize = static_cast<std::uint32_t>(interleaved.size() * bytesPerSample);
  const auto frameSize = static_cast<std::uint32_t>(channels) * bytesPerSample;
  std::string bytes = "RIFF";
  // The RIFF size counts "WAVE" (4), the fmt chunk (8 + 18), the fact chunk (8 + 4) and the data
  // chunk (8 + dataSize).
  putLittleEndian(bytes, 4 + (8 + 18) + (8 + 4) + (8 + dataSize), 4);
  bytes += "WAVEfmt ";
  // An 18-byte fmt body is the 16 basic bytes plus the 2-byte extension size, written as 0 below.
  putLittleEndian(bytes, 18, 4);
  putLittleEndian(bytes, formatIeeeFloat, 2);
  putLittleEndian(bytes, static_cast<std::uint32_t>(channels), 2);
  putLittleEndian(bytes, static_cast<std::uint32_t>(rate), 4);
  // The byte rate is rate times frameSize, for example 48000 × 8 = 384000 for stereo.
  putLittleEndian(bytes, static_cast<std::uint32_t>(rate) * frameSize, 4);
  putLittleEndian(bytes, frameSize, 2);
  putLittleEndian(bytes, 8 * bytesPerSample, 2);
  putLittleEndian(bytes, 0, 2);
  // Non-PCM formats carry a fact chunk with the frame count.
  bytes += "fact";
  putLittleEndian(bytes, 4, 4);
  putLittleEndian(bytes, dataSize / frameSize, 4);
  bytes += "data";
  putLittleEndian(bytes, dataSize, 4);
  for (const float sample : interleaved) {
    std::uint32_t bits = 0;
    // The float's bit pattern is copied into an integer so that it is written little-endian byte
    // by byte, whatever the host's order.
    std::memcpy(&bits, &sample, sizeof bits);
    putLittleEndian(bytes, bits, 4);
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the write a no-op and the stream failed, so this one check also reports
  // it.
  if (!file.flush()) {
    throw std::runtime_error("could not write " + path);
  }
}

std::vector<double> blockAmplitudes(std::span<const float> samples, double rate, double frequency,
                                    double blockSeconds) {
  const auto blockSize = static_cast<std::size_t>(std::lround(blockSeconds * rate));
  if (blockSize < 2) {
    throw std::invalid_argument("blocks of fewer than two samples");
  }
  const std::vector<double> window = flatTopWindow(blockSize);
  const double omega = 2 * std::numbers::pi * frequency / rate;
  std::vector<double> amplitudes;
  // Blocks do not overlap and a trailing partial block is dropped. For example 1.05 s at 0.1 s
  // blocks gives 10 amplitudes.
  for (std::size_t start = 0; start + blockSize <= samples.size(); start += blockSize) {
    amplitudes.push_back(windowedAmplitude(samples.subspan(start, blockSize), window, omega));
  }
  return amplitudes;
}

double toneAmplitude(std::span<const float> samples, double rate, double frequency) {
  // The median keeps a few blocks spoiled by an onset, a fade or a gap from moving the result.
  return medianOf(blockAmplitudes(samples, rate, frequency));
}

double rms(std::span<const float> samples) {
  if (samples.empty()) {
    return 0;
  }
  double sum = 0;
  for (const float sample : samples) {
    sum += static_cast<double>(sample) * sample;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::optional<Region> soundingRegion(std::span<const float> samples, double threshold) {
  const auto loud = [threshold](float sample) { return std::fabs(sample) > threshold; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) {
    return std::nullopt;
  }
  // This cannot reach rend, since a loud sample was already found going forwards.
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  return Region{static_cast<std::size_t>(first - samples.begin()),
                static_cast<std::size_t>(samples.rend() - last)};
}

// Trims margin from each end: [100, 200) with margin 10 gives [110, 190), and with margin 50 it
// gives the empty [100, 100).
Region inner(Region region, std::size_t margin) {
  if (region.size() <= 2 * margin) {
    return {region.begin, region.begin};
  }
  return {region.begin + margin, region.end - margin};
}

std::size_t longestQuietRun(std::span<const float> samples, double threshold) {
  std::size_t longest = 0;
  std::size_t current = 0;
  for (const float sample : samples) {
    // A sample at exactly the threshold counts as quiet, matching soundingRegion's strict
    // greater-than for loud.
    current = std::fabs(sample) <= threshold ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  return longest;
}

std::vector<PhaseSlip> phaseSlips(std::span<const float> samples, double rate, double frequency,
                                  double threshold, double blockSeconds) {
  const auto blockSize = static_cast<std::size_t>(std::lround(blockSeconds * rate));
  if (blockSize < 2) {
    throw std::invalid_argument("blocks of fewer than two samples");
  }
  const double omega = 2 * std::numbers::pi * frequency / rate;
  std::vector<std::complex<double>> phasors;
  for (std::size_t start = 0; start + blockSize <= samples.size(); start += blockSize) {
    phasors.push_back(blockPhasor(samples.subspan(start, blockSize), omega));
  }
  // Two blocks apart, so that a slip inside a block, which moves that block's phase only in
  // part, shows in full against the block before it.
  const std::complex<double> expected = std::polar(1.0, 2 * omega * static_cast<double>(blockSize));
  // One slip shows in at most three comparisons in a row; slips that keep coming make one for
  // every three.
  std::vector<PhaseSlip> slips;
  std::size_t firstBlock = 0;
  for (std::size_t k = 2; k < phasors.size(); ++k) {
    // The angle of this ratio is the deviation from a steady tone, which dividing by omega turns
    // into samples. At 1000 Hz and 16000 a deviation of pi/4 is 2 samples. Because arg wraps, a
    // slip is known only modulo one period, 16 samples here.
    const double slip = std::arg(phasors[k] * std::conj(phasors[k - 2] * expected)) / omega;
    if (std::abs(slip) <= threshold) {
      continue;
    }
    // The slip is placed at the start of block k-1, between the two compared blocks.
    const PhaseSlip found{slip, (k - 1) * blockSize};
    // Within three comparisons of the last recorded slip, only the larger of the two is kept.
    // firstBlock moves only on a push, so slips at k = 5, 6 and 7 give one entry, and k = 8 starts
    // another.
    if (!slips.empty() && k < firstBlock + 3) {
      if (std::abs(slip) > std::abs(slips.back().samples)) {
        slips.back() = found;
      }
      continue;
    }
    slips.push_back(found);
    firstBlock = k;
  }
  return slips;
}

double zeroCrossingFrequency(std::span<const float> samples, double rate) {
  float peak = 0;
  for (const float sample : samples) {
    peak = std::max(peak, std::fabs(sample));
  }
  const float armedBelow = -0.1f * peak;
  double first = -1;
  double last = -1;
  std::size_t crossings = 0;
  bool armed = false;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Arming needs a dip below -10% of the peak, so noise jittering around zero between two
    // crossings is not counted twice.
    armed = armed || samples[i - 1] < armedBelow;
    if (armed && samples[i - 1] < 0 && samples[i] >= 0) {
      armed = false;
      // The crossing is interpolated linearly: -0.2 then 0.6 places it a quarter of the way past i
      // - 1.
      const double position = static_cast<double>(i - 1) +
                              -samples[i - 1] / (static_cast<double>(samples[i]) - samples[i - 1]);
      if (crossings == 0) {
        first = position;
      }
      last = position;
      ++crossings;
    }
  }
  if (crossings < 2) {
    return 0;
  }
  // The crossings span crossings - 1 periods over last - first samples. 11 crossings across 160
  // samples at 16000 give 1000 Hz; fewer than two crossings give 0.
  return static_cast<double>(crossings - 1) / (last - first) * rate;
}

double toneFrequency(std::span<const float> samples, double rate, double blockSeconds) {
  const auto blockSize = static_cast<std::size_t>(std::lround(blockSeconds * rate));
  std::vector<double> frequencies;
  // A block size that rounds to 0 produces no blocks, so the median, and the result, is 0.
  for (std::size_t begin = 0; blockSize > 0 && begin + blockSize <= samples.size();
       begin += blockSize) {
    frequencies.push_back(zeroCrossingFrequency(samples.subspan(begin, blockSize), rate));
  }
  return medianOf(std::move(frequencies));
}

double ToneFit::amplitude() const {
  return std::hypot(cosine, sine);
}

double ToneFit::phase() const {
  // The fitted tone equals amplitude() × cos(angle - phase()), with the phase taken from the two
  // weights.
  return std::atan2(sine, cosine);
}

double ToneFit::at(std::size_t sample, double rate, double frequency) const {
  // The angle uses the absolute sample index, just as fitTone does, so a fit over a later window
  // evaluates correctly anywhere.
  const double angle = 2 * std::numbers::pi * frequency * static_cast<double>(sample) / rate;
  return cosine * std::cos(angle) + sine * std::sin(angle);
}

ToneFit fitTone(std::span<const float> samples, double rate, double frequency, std::size_t from,
                std::size_t length) {
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  // The window is cut at the end of samples, so a length running past it fits what is there.
  for (std::size_t i = from; i < from + length && i < samples.size(); ++i) {
    const double angle = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    cc += c * c;
    ss += s * s;
    cs += c * s;
    yc += samples[i] * c;
    ys += samples[i] * s;
  }
  const double determinant = cc * ss - cs * cs;
  // The determinant is zero with no samples, or where the sine is zero at every sample (for
  // example 0 Hz); the fit is then all zeros.
  if (determinant == 0) {
    return {};
  }
  // Cramer's rule solves the 2×2 normal equations of the least-squares fit y ≈ a cos + b sin.
  return {(yc * ss - ys * cs) / determinant, (ys * cc - yc * cs) / determinant};
}

}  // namespace sysaudio::test
