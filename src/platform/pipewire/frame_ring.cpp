#include "platform/pipewire/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace sysaudio::pipewire {

namespace {

// Far more than a ring ever loses between two marks, and small enough that converting it to
// another rate cannot overflow.
constexpr std::uint64_t largestCountedLoss = std::uint64_t{1} << 36;

// The frames at `to` that last as long as `frames` frames at `from`, rounded up.
std::uint64_t atRate(std::uint64_t frames, std::uint32_t from, std::uint32_t to) {
  return (frames * to + from - 1) / from;
}

}  // namespace

FrameRing::FrameRing(std::size_t capacity, std::size_t channels)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      channels_(std::max<std::size_t>(channels, 1)),
      samples_(std::make_unique_for_overwrite<float[]>(capacity_ * channels_)) {
  // Every page written now, on this thread: the writer's first touch of a page would otherwise
  // be a page fault on the real-time thread.
  std::fill_n(samples_.get(), capacity_ * channels_, 0.0f);
}

std::size_t FrameRing::write(const float* interleaved, std::size_t frames, std::uint32_t rate) {
  if (frames == 0 || rate == 0) {
    return 0;
  }
  // A loss that waits is counted at the rate of the frames that will follow it.
  if (rate != writerRate_) {
    if (unpublishedLoss_ > 0 && writerRate_ > 0) {
      unpublishedLoss_ = atRate(unpublishedLoss_, writerRate_, rate);
    }
    writerRate_ = rate;
  }
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  const std::uint64_t free = capacity_ - (written - read_.load(std::memory_order_acquire));
  std::size_t taken = 0;
  // Frames after a loss or at a new rate go in only once a mark says so at their place.
  const bool markDue = unpublishedLoss_ > 0 || rate != publishedRate_;
  if (free > 0 && (!markDue || publishMark(written))) {
    taken = static_cast<std::size_t>(std::min<std::uint64_t>(frames, free));
    const std::size_t start = static_cast<std::size_t>(written % capacity_);
    const std::size_t first = std::min(taken, capacity_ - start);
    std::memcpy(samples_.get() + start * channels_, interleaved, first * channels_ * sizeof(float));
    std::memcpy(samples_.get(), interleaved + first * channels_,
                (taken - first) * channels_ * sizeof(float));
    written_.store(written + taken, std::memory_order_release);
  }
  if (taken < frames) {
    unpublishedLoss_ = std::min(unpublishedLoss_ + (frames - taken), largestCountedLoss);
    framesLost_.fetch_add(frames - taken, std::memory_order_relaxed);
  }
  return taken;
}

// The mark for the frames about to be written at `at`: the writer's rate and what was lost
// before them. False when every slot still waits for the reader.
bool FrameRing::publishMark(std::uint64_t at) {
  const std::uint64_t published = marksWritten_.load(std::memory_order_relaxed);
  if (published - marksRead_.load(std::memory_order_acquire) >= markSlots) {
    return false;
  }
  marks_[published % markSlots] = {at, static_cast<std::size_t>(unpublishedLoss_), writerRate_};
  marksWritten_.store(published + 1, std::memory_order_release);
  publishedRate_ = writerRate_;
  unpublishedLoss_ = 0;
  return true;
}

std::optional<RingMark> FrameRing::takeMark() {
  const std::uint64_t taken = marksRead_.load(std::memory_order_relaxed);
  if (taken == marksWritten_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  const Mark& mark = marks_[taken % markSlots];
  if (mark.at != read_.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  const RingMark seen{mark.lostFrames, mark.rate};
  marksRead_.store(taken + 1, std::memory_order_release);
  return seen;
}

std::span<const float> FrameRing::readable() const {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  // The written count first: a mark published before the frames it precedes is then seen too.
  std::uint64_t end = written_.load(std::memory_order_acquire);
  const std::uint64_t taken = marksRead_.load(std::memory_order_relaxed);
  if (taken != marksWritten_.load(std::memory_order_acquire)) {
    end = std::min(end, marks_[taken % markSlots].at);
  }
  const std::size_t start = static_cast<std::size_t>(read % capacity_);
  const std::size_t frames =
      static_cast<std::size_t>(std::min<std::uint64_t>(end - read, capacity_ - start));
  return {samples_.get() + start * channels_, frames * channels_};
}

std::size_t FrameRing::held() const {
  const std::uint64_t read = read_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read);
}

void FrameRing::consume(std::size_t frames) {
  read_.store(read_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
}

}  // namespace sysaudio::pipewire
