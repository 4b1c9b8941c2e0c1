#include "resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sysaudio {

namespace {

// The smallest transforms libsoxr allows (2^8 points): at its default sizes a conversion holds
// back 10 to 50 ms more at the usual rates, longer than a graph cycle.
constexpr unsigned log2TransformSize = 8;

}  // namespace

std::unique_ptr<Resampler> Resampler::make(std::int64_t inputRate, std::int64_t outputRate,
                                           std::string& error) {
  const ResamplerFilter filter = resamplerFilter;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ | SOXR_MINIMUM_PHASE, 0);
  quality.precision = filter.precision;
  quality.passband_end = filter.passbandEnd;
  quality.stopband_begin = filter.stopbandBegin;
  // One thread: the conversion runs on the sink's queue, one buffer at a time.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = log2TransformSize;
  runtime.log2_large_dft_size = log2TransformSize;
  soxr_error_t failure = nullptr;
  Handle handle(soxr_create(static_cast<double>(inputRate), static_cast<double>(outputRate), 1,
                            &failure, &io, &quality, &runtime));
  if (failure != nullptr || !handle) {
    error = failure != nullptr ? failure : "unknown error";
    return nullptr;
  }
  return std::make_unique<Resampler>(std::move(handle));
}

std::optional<double> Resampler::delay(std::int64_t inputRate, std::int64_t outputRate) {
  std::string error;
  const std::unique_ptr<Resampler> probe = make(inputRate, outputRate, error);
  if (!probe) {
    return std::nullopt;
  }
  const auto input = static_cast<double>(inputRate);
  const auto output = static_cast<double>(outputRate);
  // The frame goes in after some silence, since a filter of minimum phase answers it a little
  // early, and the response may be cut short at the very start; then silence for the rest of the
  // response: a few hundred output frames of it, or as many input frames when the input is the
  // slower.
  const auto lead = static_cast<std::int64_t>(std::ceil(64 * std::max(input / output, 1.0)));
  const double responseFrames = 256 * std::max(output / input, 1.0);
  const auto inputFrames = lead + 1 + static_cast<std::int64_t>(responseFrames * input / output);
  const std::vector<float> zeros(
      static_cast<std::size_t>(std::min<std::int64_t>(inputFrames, 4096)), 0.0f);
  const float impulse = 1.0f;
  std::vector<float> out(4096);
  double weight = 0;
  double moment = 0;
  std::size_t at = 0;
  const auto note = [&](std::size_t produced) {
    for (std::size_t i = 0; i < produced; ++i, ++at) {
      weight += out[i];
      moment += static_cast<double>(at) * out[i];
    }
  };
  for (std::int64_t fed = 0; fed < inputFrames;) {
    const std::int64_t untilImpulse = fed < lead ? lead - fed : inputFrames - fed;
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(untilImpulse, static_cast<std::int64_t>(zeros.size())));
    const Progress progress = fed == lead ? probe->process(std::span(&impulse, 1), out)
                                          : probe->process(std::span(zeros).first(count), out);
    note(progress.produced);
    fed += static_cast<std::int64_t>(progress.consumed);
    if (progress.consumed == 0 && progress.produced == 0) {
      break;
    }
  }
  while (const std::size_t produced = probe->drain(out)) {
    note(produced);
  }
  if (weight == 0) {
    return std::nullopt;
  }
  return moment / weight - static_cast<double>(lead) * output / input;
}

void Resampler::Deleter::operator()(soxr* handle) const {
  soxr_delete(handle);
}

Resampler::Progress Resampler::process(std::span<const float> input, std::span<float> output) {
  Progress progress;
  // With idone given, the library takes no more input than the output's room can hold once
  // converted, so its own buffers stay the size they grew to at the start.
  soxr_process(handle_.get(), input.data(), input.size(), &progress.consumed, output.data(),
               output.size(), &progress.produced);
  return progress;
}

std::size_t Resampler::drain(std::span<float> output) {
  std::size_t produced = 0;
  soxr_process(handle_.get(), nullptr, 0, nullptr, output.data(), output.size(), &produced);
  return produced;
}

}  // namespace sysaudio
