#include "platform/pipewire/capture_hand_over.h"

#include <algorithm>

namespace sysaudio::pipewire {

namespace {

// The most frames handed to the output at once: the sink's work for one piece stays bounded,
// and a normal graph cycle (up to 8192 frames) still goes in one piece.
constexpr std::size_t largestPieceFrames = 8192;
constexpr std::size_t foldPieceFrames = 1024;

std::size_t framesIn(std::chrono::milliseconds span, std::uint32_t rate) {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(std::int64_t{rate} * span.count() / 1000, 1));
}

// The frames the ring must hold before a cycle wakes the queue: wakeInterval of audio, or
// cyclesPerWake cycles, whichever is more, but no more than longestWait.
std::size_t wakeFrames(std::size_t cycleFrames, std::uint32_t rate) {
  return std::max(framesIn(wakeInterval, rate),
                  std::min(cyclesPerWake * cycleFrames, framesIn(longestWait, rate)));
}

}  // namespace

std::size_t ringFrames() {
  return static_cast<std::size_t>(usualGraphRate * stallBudget.count());
}

std::chrono::nanoseconds leftoversDelay(std::size_t cycleFrames, std::uint32_t rate) {
  const std::size_t frames = wakeFrames(cycleFrames, std::max<std::uint32_t>(rate, 1));
  const std::chrono::nanoseconds between(static_cast<std::int64_t>(
      static_cast<double>(frames) * 1e9 / static_cast<double>(std::max<std::uint32_t>(rate, 1))));
  return between + leftoversMargin;
}

CaptureHandOver::CaptureHandOver(std::size_t ringFrames, CaptureOutput& output, SerialQueue& queue)
    : output_(output),
      ring_(ringFrames, 1),
      folded_(foldPieceFrames, 0.0f),
      leftovers_(queue),
      ready_(queue) {
  leftovers_.setEventHandler([this] { onLeftovers(); });
  leftovers_.resume();
  ready_.setEventHandler([this] { onReady(); });
  ready_.resume();
}

CaptureHandOver::~CaptureHandOver() {
  ready_.cancel();
  leftovers_.cancel();
}

void CaptureHandOver::take(const CapturePlanes& planes, std::size_t frames, std::uint32_t rate) {
  frames = std::min(frames, largestCycleFrames);
  if (frames == 0 || rate == 0) {
    return;
  }
  // When nothing fits, the reader is behind and already has a signal pending.
  if (write(planes, frames, rate) == 0) {
    return;
  }
  lastCycleFrames_.store(frames, std::memory_order_relaxed);
  lastCycleRate_.store(rate, std::memory_order_relaxed);
  // A read-modify-write, so that it comes before or after the timer's own in one order: read
  // before, it sees the timer set and the timer's run sees these frames; read after, it sees the
  // timer cleared and wakes the queue.
  const bool timerSet = leftoversTimerSet_.fetch_or(0, std::memory_order_acq_rel) != 0;
  if (ring_.held() >= wakeFrames(frames, rate) || !timerSet) {
    ready_.raise();
  }
}

// Folded a piece at a time through memory touched up front; the ring counts what does not fit.
std::size_t CaptureHandOver::write(const CapturePlanes& planes, std::size_t frames,
                                   std::uint32_t rate) {
  std::size_t written = 0;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t piece = std::min(frames - done, foldPieceFrames);
    CapturePlanes part{};
    for (std::size_t input = 0; input < planes.size(); ++input) {
      part[input] = planes[input] != nullptr ? planes[input] + done : nullptr;
    }
    foldToMono(part, piece, folded_.data());
    written += ring_.write(folded_.data(), piece, rate);
    done += piece;
  }
  return written;
}

// The timer is set anew after every wake-up: the cycles that follow may then wait for their
// companions, and the last of a sound comes by the timer.
void CaptureHandOver::onReady() {
  deliverReady();
  const std::size_t frames = lastCycleFrames_.load(std::memory_order_relaxed);
  const std::uint32_t rate = lastCycleRate_.load(std::memory_order_relaxed);
  leftoversTimerSet_.exchange(1, std::memory_order_acq_rel);
  // Once; it is set again after the next wake-up.
  leftovers_.schedule(DispatchClock::now() + leftoversDelay(frames, rate), std::chrono::hours(1));
}

void CaptureHandOver::onLeftovers() {
  leftoversTimerSet_.exchange(0, std::memory_order_acq_rel);
  deliverReady();
}

void CaptureHandOver::deliverReady() {
  for (;;) {
    if (const std::optional<RingMark> mark = ring_.takeMark()) {
      deliveredRate_ = mark->rate;
      if (mark->lostFrames > 0) {
        output_.captureDidLoseAudio(mark->lostFrames, deliveredRate_);
      }
    }
    const std::span<const float> samples = ring_.readable();
    if (samples.empty()) {
      return;
    }
    const std::size_t frames = std::min(samples.size(), largestPieceFrames);
    const AudioBuffer buffer{1, static_cast<std::uint32_t>(frames * sizeof(float)), samples.data()};
    output_.captureDidOutputAudio(AudioBufferList(&buffer, 1), deliveredRate_);
    ring_.consume(frames);
  }
}

}  // namespace sysaudio::pipewire
