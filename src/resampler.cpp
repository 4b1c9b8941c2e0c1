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
// Below this input rate, the library's default transforms.
constexpr std::int64_t lowestSmallTransformRate = 100;
// The most a step upsamples by.
constexpr std::int64_t largestUpsampling = 32;
// The frames between two steps at once.
constexpr std::size_t betweenFrames = 4096;

Resampler::Handle makeConversion(std::int64_t inputRate, std::int64_t outputRate,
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
  if (inputRate >= lowestSmallTransformRate) {
    runtime.log2_large_dft_size = log2TransformSize;
  }
  soxr_error_t failure = nullptr;
  Resampler::Handle handle(soxr_create(static_cast<double>(inputRate),
                                       static_cast<double>(outputRate), 1, &failure, &io, &quality,
                                       &runtime));
  if (failure != nullptr || !handle) {
    error = failure != nullptr ? failure : "unknown error";
    return nullptr;
  }
  return handle;
}

}  // namespace

std::unique_ptr<Resampler> Resampler::make(std::int64_t inputRate, std::int64_t outputRate,
                                           std::string& error) {
  std::vector<Handle> steps;
  std::int64_t from = inputRate;
  while (outputRate > from * largestUpsampling) {
    Handle step = makeConversion(from, from * largestUpsampling, error);
    if (!step) {
      return nullptr;
    }
    steps.push_back(std::move(step));
    from *= largestUpsampling;
  }
  Handle last = makeConversion(from, outputRate, error);
  if (!last) {
    return nullptr;
  }
  steps.push_back(std::move(last));
  return std::make_unique<Resampler>(std::move(steps));
}

Resampler::Resampler(std::vector<Handle> steps)
    : steps_(std::move(steps)), between_(steps_.size() - 1), drained_(steps_.size(), false) {
  for (Between& between : between_) {
    between.frames.assign(betweenFrames, 0.0f);
  }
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

Resampler::Progress Resampler::process(std::span<const float> input, std::span<float> output) {
  Progress progress;
  // The later steps first, so that each makes room for the one before it.
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t step = steps_.size(); step-- > 0;) {
      moved = runStep(step, input, output, progress, false) || moved;
    }
  }
  return progress;
}

std::size_t Resampler::drain(std::span<float> output) {
  Progress progress;
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t step = steps_.size(); step-- > 0;) {
      moved = runStep(step, {}, output, progress, true) || moved;
    }
  }
  return progress.produced;
}

bool Resampler::runStep(std::size_t step, std::span<const float> input, std::span<float> output,
                        Progress& progress, bool draining) {
  const bool last = step + 1 == steps_.size();
  // Into output's room, or into the frames after the step once the next has taken them all.
  float* into = nullptr;
  std::size_t room = 0;
  if (last) {
    into = output.data() + progress.produced;
    room = output.size() - progress.produced;
  } else if (between_[step].empty()) {
    into = between_[step].frames.data();
    room = between_[step].frames.size();
  }
  // The library touches the output even when it is given no room.
  if (room == 0) {
    return false;
  }
  // With idone given, the library takes no more input than the room can hold once converted, so
  // its own buffers stay the size they grew to at the start.
  std::size_t consumed = 0;
  std::size_t made = 0;
  if (step == 0 && !draining) {
    const std::span<const float> rest = input.subspan(progress.consumed);
    if (rest.empty()) {
      return false;
    }
    soxr_process(steps_[0].get(), rest.data(), rest.size(), &consumed, into, room, &made);
    progress.consumed += consumed;
  } else if (step > 0 && !between_[step - 1].empty()) {
    Between& before = between_[step - 1];
    soxr_process(steps_[step].get(), before.frames.data() + before.start, before.end - before.start,
                 &consumed, into, room, &made);
    before.start += consumed;
  } else if (draining && !drained_[step] && (step == 0 || drained_[step - 1])) {
    // Everything before it is through: what the step holds, as if silence followed.
    soxr_process(steps_[step].get(), nullptr, 0, nullptr, into, room, &made);
    drained_[step] = made == 0;
  } else {
    return false;
  }
  if (last) {
    progress.produced += made;
  } else if (made > 0) {
    between_[step].start = 0;
    between_[step].end = made;
  }
  return consumed > 0 || made > 0;
}

void Resampler::Deleter::operator()(soxr* handle) const {
  soxr_delete(handle);
}

}  // namespace sysaudio
