#include "silence_filler.h"

#include <algorithm>

#include "sample_output.h"

namespace sysaudio {

std::size_t silenceBlockStorage(std::int64_t silenceChunk) {
  constexpr auto largest = static_cast<std::int64_t>(sampleOutputBufferSize / sizeof(float));
  return static_cast<std::size_t>(std::clamp<std::int64_t>(silenceChunk, 0, largest));
}

SilenceFiller::SilenceFiller(SerialQueue& queue, const Settings& settings, Clock clock,
                             std::function<void()> beforeSilence)
    : queue_(queue),
      settings_(settings),
      clock_(std::move(clock)),
      beforeSilence_(std::move(beforeSilence)),
      lastWrite_(clock_()),
      silence_(silenceBlockStorage(settings.silenceChunk), 0.0f),
      timer_(std::make_unique<TimerSource>(queue)) {
  timer_->setEventHandler([this] { fillSilence(); });
}

// No tick may find the filler half gone, and work already queued for it runs first. A tick
// reads the timer's pointer to defer itself, so the timer stops before the pointer is cleared.
SilenceFiller::~SilenceFiller() {
  timer_->cancel();
  timer_.reset();
  if (!queue_.isCurrent()) {
    queue_.sync([] {});
  }
}

void SilenceFiller::start() {
  timer_->schedule(DispatchClock::now() + silenceTickInterval, silenceTickInterval);
  timer_->resume();
}

void SilenceFiller::fillSilence() {
  const std::chrono::duration<double> elapsed = clock_() - lastWrite_;
  if (!(elapsed.count() >= settings_.silenceAfter)) {
    skipTicksThatCannotBeDue(elapsed.count());
    return;
  }
  if (beforeSilence_) {
    beforeSilence_();
  }
  writeZeros(settings_.silenceChunk);
  // Leaving the stamp silenceAfter - 50 ms back makes the next tick due again, so blocks follow
  // each other while the silence lasts. A block that is empty or negative writes nothing but
  // moves the stamp all the same.
  const std::chrono::duration<double> offset(
      std::chrono::duration<double>(silenceTickInterval).count() - settings_.silenceAfter);
  lastWrite_ = clock_() + std::chrono::duration_cast<DispatchClock::duration>(offset);
}

void SilenceFiller::noteWrite() {
  lastWrite_ = clock_();
  // No silence can be due for silenceAfter now, so the queue's thread need not wake for the
  // timer while audio keeps coming.
  skipTicksThatCannotBeDue(0.0);
}

// No tick is due before the stamp is silenceAfter old, and any write only moves the stamp later,
// so the timer may sleep until then: while audio flows the queue's thread never wakes for a
// tick, and every block still comes at the tick it always came at. The margin keeps a tick that
// falls just at the moment from being skipped by the time the clock took to read.
void SilenceFiller::skipTicksThatCannotBeDue(double elapsed) {
  if (!timer_ || !(elapsed < settings_.silenceAfter)) {
    return;
  }
  const std::chrono::duration<double> remaining(settings_.silenceAfter - elapsed);
  timer_->deferUntil(DispatchClock::now() +
                     std::chrono::duration_cast<DispatchClock::duration>(remaining) -
                     std::chrono::milliseconds(1));
}

void SilenceFiller::writeZeros(std::int64_t samples) {
  for (std::int64_t remaining = samples; remaining > 0 && !silence_.empty();) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(remaining, std::ssize(silence_)));
    writeSamples({silence_.data(), count});
    remaining -= static_cast<std::int64_t>(count);
  }
}

}  // namespace sysaudio
