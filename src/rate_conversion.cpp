#include "rate_conversion.h"

#include <algorithm>
#include <cmath>

namespace sysaudio {

namespace {

// Output frames converted at once: as much as standard output's buffer holds.
constexpr std::size_t outputFrames = 16384;
// How long a resampler's answer to the end of its input runs on, in output frames, at most: more
// than its filter's length at any rate.
constexpr std::size_t ringingFrames = 512;
constexpr std::size_t zeroFrames = 1024;
// Input frames handed to the resampler at once. The library grows its buffers to the largest
// piece it is given; however many frames a late queue finds waiting, the pieces stay this size,
// so that what the first of them set up serves every later one.
constexpr std::size_t inputPieceFrames = 1024;

// The sum of two runs of frames that start at the same place.
std::vector<float> added(std::span<const float> a, std::span<const float> b) {
  std::vector<float> sum(std::max(a.size(), b.size()), 0.0f);
  std::copy(a.begin(), a.end(), sum.begin());
  for (std::size_t i = 0; i < b.size(); ++i) {
    sum[i] += b[i];
  }
  return sum;
}

}  // namespace

RateConversion::RateConversion(std::int64_t outputRate)
    : outputRate_(outputRate), output_(outputFrames, 0.0f), zeros_(zeroFrames, 0.0f) {}

void RateConversion::feed(std::span<const float> frames, std::int64_t rate) {
  input_ = {};
  if (rate <= 0 || frames.empty()) {
    return;
  }
  if (rate != rate_) {
    changeTo(rate);
  }
  input_ = frames;
}

void RateConversion::changeTo(std::int64_t rate) {
  if (rate == outputRate_ && resampler_) {
    // Back to frames that pass as they are, which no filter's answer can be added onto without a
    // step: what the old resampler holds comes out first, up to where its input ended, and the
    // frames follow it.
    finish();
    rate_ = rate;
    segmentFrames_ = 0;
    segmentStart_ = static_cast<double>(written_ + ready_.size());
    return;
  }
  const auto written = static_cast<double>(written_);
  const auto output = static_cast<double>(outputRate_);
  // Where, in output frames, the new rate's first frame is due: right after the old rate's last,
  // as late as the old resampler put it. At the start, or after a break, at once.
  std::optional<double> due;
  if (rate_ != 0) {
    due = segmentStart_ + delayAt(rate_) +
          static_cast<double>(segmentFrames_) * output / static_cast<double>(rate_);
    // The old resampler's answer to what it was given runs on past the change; drained as it
    // is, it would stop where its input did.
    const std::vector<float> ringing = drainResampler(ringingFrames);
    tail_ = added(ringing, std::span<const float>(tail_).subspan(tailUsed_));
    tailUsed_ = 0;
  }
  rate_ = rate;
  segmentFrames_ = 0;
  failure_.reset();
  resampler_.reset();
  // The zeros that fill the way from what is written to where the new frames go in.
  const double ahead = due ? std::max(0.0, *due - delayAt(rate) - written) : 0.0;
  if (rate == outputRate_) {
    leadingZeros_ = static_cast<std::uint64_t>(std::llround(ahead));
    segmentStart_ = written + static_cast<double>(leadingZeros_);
    return;
  }
  leadingZeros_ =
      static_cast<std::uint64_t>(std::llround(ahead * static_cast<double>(rate) / output));
  segmentStart_ = written + static_cast<double>(leadingZeros_) * output / static_cast<double>(rate);
  std::string error;
  resampler_ = Resampler::make(rate, outputRate_, error);
  if (!resampler_) {
    failure_ = "cannot resample from " + std::to_string(rate) + " Hz to " +
               std::to_string(outputRate_) + " Hz: " + error;
  }
}

double RateConversion::delayAt(std::int64_t rate) {
  if (rate == outputRate_) {
    return 0.0;
  }
  for (const auto& [known, delay] : delays_) {
    if (known == rate) {
      return delay;
    }
  }
  const double delay = Resampler::delay(rate, outputRate_).value_or(0.0);
  delays_.emplace_back(rate, delay);
  return delay;
}

void RateConversion::finish() {
  if (rate_ == 0) {
    return;
  }
  const std::vector<float> ringing = drainResampler(0);
  ready_ = added(ringing, std::span<const float>(tail_).subspan(tailUsed_));
  readyUsed_ = 0;
  tail_.clear();
  tailUsed_ = 0;
  rate_ = 0;
  resampler_.reset();
  input_ = {};
  leadingZeros_ = 0;
}

std::vector<float> RateConversion::drainResampler(std::size_t silence) {
  std::vector<float> drained;
  if (!resampler_) {
    return drained;
  }
  // Zeros for silence output frames, then everything held.
  auto zeros = static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(silence) * static_cast<double>(rate_) /
                static_cast<double>(outputRate_)));
  while (zeros > 0) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, zeros_.size()));
    const Resampler::Progress progress =
        resampler_->process(std::span(zeros_).first(count), output_);
    drained.insert(drained.end(), output_.begin(),
                   output_.begin() + static_cast<long>(progress.produced));
    zeros -= progress.consumed;
    if (progress.consumed == 0 && progress.produced == 0) {
      break;
    }
  }
  while (const std::size_t frames = resampler_->drain(output_)) {
    drained.insert(drained.end(), output_.begin(), output_.begin() + static_cast<long>(frames));
  }
  return drained;
}

std::span<const float> RateConversion::next() {
  if (readyUsed_ < ready_.size()) {
    const std::span<const float> piece = std::span<const float>(ready_).subspan(readyUsed_);
    readyUsed_ = ready_.size();
    written_ += piece.size();
    return piece;
  }
  ready_.clear();
  readyUsed_ = 0;
  if (failure_) {
    input_ = {};
    return {};
  }
  return resampler_ ? fromResampler() : passedThrough();
}

std::span<const float> RateConversion::fromResampler() {
  for (;;) {
    Resampler::Progress progress;
    if (leadingZeros_ > 0) {
      const auto count =
          static_cast<std::size_t>(std::min<std::uint64_t>(leadingZeros_, zeros_.size()));
      progress = resampler_->process(std::span(zeros_).first(count), output_);
      leadingZeros_ -= progress.consumed;
    } else if (!input_.empty()) {
      progress =
          resampler_->process(input_.first(std::min(input_.size(), inputPieceFrames)), output_);
      input_ = input_.subspan(progress.consumed);
      segmentFrames_ += progress.consumed;
    } else {
      return {};
    }
    if (progress.produced > 0) {
      return withTail(std::span(output_).first(progress.produced));
    }
    // No room taken with room to give: nothing more will go in.
    if (progress.consumed == 0) {
      input_ = {};
      leadingZeros_ = 0;
      return {};
    }
  }
}

std::span<const float> RateConversion::passedThrough() {
  if (leadingZeros_ > 0) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(leadingZeros_, output_.size()));
    std::fill_n(output_.begin(), count, 0.0f);
    leadingZeros_ -= count;
    return withTail(std::span(output_).first(count));
  }
  if (input_.empty()) {
    return {};
  }
  if (tailUsed_ < tail_.size()) {
    // The frames the tail is added onto are copied, the rest go out as they are.
    const std::size_t count = std::min(input_.size(), output_.size());
    std::copy_n(input_.begin(), count, output_.begin());
    input_ = input_.subspan(count);
    segmentFrames_ += count;
    return withTail(std::span(output_).first(count));
  }
  const std::span<const float> piece = input_;
  input_ = {};
  segmentFrames_ += piece.size();
  written_ += piece.size();
  return piece;
}

std::span<const float> RateConversion::withTail(std::span<float> produced) {
  const std::size_t count = std::min(produced.size(), tail_.size() - tailUsed_);
  for (std::size_t i = 0; i < count; ++i) {
    produced[i] += tail_[tailUsed_ + i];
  }
  tailUsed_ += count;
  if (tailUsed_ == tail_.size()) {
    tail_.clear();
    tailUsed_ = 0;
  }
  written_ += produced.size();
  return produced;
}

}  // namespace sysaudio
