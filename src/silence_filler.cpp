#include "silence_filler.h"

#include <algorithm>

#include "sample_output.h"

namespace sysaudio {

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

DispatchClock::duration secondsAsDuration(double seconds) {
  return std::chrono::duration_cast<DispatchClock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

std::size_t silenceBlockStorage(std::int64_t silenceChunk) {
  constexpr auto largest = static_cast<std::int64_t>(sampleOutputBufferSize / sizeof(float));
  return static_cast<std::size_t>(std::clamp<std::int64_t>(silenceChunk, 0, largest));
}

// Whole seconds and the nanoseconds left over apart, so that the products stay in range. The
// sink exists before its rate is checked, so a refused rate as large as 2^63 - 1 reaches here;
// such rates are held to a bound whose products still fit and are never counted by anyway.
std::int64_t samplesIn(DispatchClock::duration elapsed, std::int64_t rate) {
  constexpr std::int64_t largestCountedRate = std::int64_t{1} << 32;
  rate = std::clamp(rate, -largestCountedRate, largestCountedRate);
  const std::int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return nanoseconds / nanosecondsPerSecond * rate +
         nanoseconds % nanosecondsPerSecond * rate / nanosecondsPerSecond;
}

SilenceFiller::SilenceFiller(SerialQueue& queue, const Settings& settings, Clock clock,
                             std::function<void()> beforeSilence)
    : queue_(queue),
      settings_(settings),
      clock_(std::move(clock)),
      beforeSilence_(std::move(beforeSilence)),
      origin_(clock_()),
      mostBehind_(samplesIn(longestSilenceCatchUp, settings.sampleRate)),
      mostBeforeAudio_(samplesIn(secondsAsDuration(settings.silenceAfter), settings.sampleRate) +
                       settings.silenceChunk),
      lastWrite_(origin_),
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

// The first due tick of a silence finds the clock silenceAfter or more ahead of the last write,
// so it writes four or five blocks at once (more when it runs late); each tick after it writes
// the block or two the clock moved on by. A block that is empty or negative (settings that no
// run makes) writes nothing.
void SilenceFiller::fillSilence() {
  const DispatchClock::time_point now = clock_();
  if (!silenceDueAt(now)) {
    skipTicksThatCannotBeDue(now);
    return;
  }
  const std::int64_t chunk = settings_.silenceChunk;
  if (chunk <= 0) {
    return;
  }
  // A first due tick that comes long after the silence fell due ran late because the queue was
  // held up (a busy machine did not run its thread), and the capture's audio of that time may
  // be waiting behind it: that is no silence. It yields once, so that what waited goes first; in
  // a real silence the next tick writes it all, a tick later.
  if (!silenceBegun_ && !firstTickYielded_ && firstTickLateAt(now)) {
    firstTickYielded_ = true;
    return;
  }
  if (!silenceBegun_ && beforeSilence_) {
    beforeSilence_();
  }
  std::int64_t owed = owedAt(now);
  if (owed > mostBehind_) {
    forgiven_ += owed - mostBehind_;
    owed = mostBehind_;
  }
  // The reader is fed first: however far the last sound ran ahead of the clock, the silence's
  // first block goes out now, and the part of the lead that this leaves is not taken back. So
  // the reader never waits much more than silenceAfter for data, and a capture that delivers
  // faster than the clock cannot make the stream go quiet.
  if (!silenceBegun_ && owed < chunk) {
    forgiven_ -= chunk - owed;
    owed = chunk;
  }
  silenceBegun_ = true;
  // Whole blocks, never beyond the clock: the remainder is owed to the next tick.
  writeZeros(owed / chunk * chunk);
}

// The audio arrives a capture's latency after it played, and so did the last audio before the
// silence: the latency is the same at both ends and cancels, and the clock's count at the moment
// the audio arrives, less the audio itself, is where its first sample belongs. The zeros before
// it make up what the ticks left owing: less than a block, and what a late tick had no time to
// write. Where the ticks wrote more than that (the sound began within the capture's latency
// before a tick), the audio follows at once and the stream owes that much less, which the next
// silence pays back with fewer zeros.
//
// At most the silence a first tick writes and a block go before audio. Owing more means the
// audio itself came late, as the backlog of a reader that stalled in silence does: where it
// belongs the clock cannot tell, and zeros for the whole wait would put it after its time. What
// is left stays owed to the next silence.
//
// Only a silence the ticks have begun to fill gets zeros before the audio that ends it. Inside
// sound, a gap shorter than silenceAfter is no silence: a list that a loaded machine delivered
// late comes with the frames of the wait, and a real gap is better paid in the next silence
// than in the middle of a sound. Nor is a longer one that no tick has filled: audio that comes
// before the first due tick, or after a first tick that yielded, may be the first piece of what
// waited while the queue was held up, the rest of which follows at once.
void SilenceFiller::beforeAudio(std::int64_t samples) {
  const DispatchClock::time_point now = clock_();
  if (samples <= 0 || settings_.silenceChunk <= 0 || !silenceBegun_ || !silenceDueAt(now)) {
    return;
  }
  const std::int64_t zeros = std::min(owedAt(now) - samples, mostBeforeAudio_);
  if (zeros > 0) {
    writeZeros(zeros);
  }
}

void SilenceFiller::noteWrite(std::int64_t samples) {
  written_ += samples;
  lastWrite_ = clock_();
  silenceBegun_ = false;
  firstTickYielded_ = false;
  // No silence can be due for silenceAfter now, so the queue's thread need not wake for the
  // timer while audio keeps coming.
  skipTicksThatCannotBeDue(lastWrite_);
}

void SilenceFiller::noteHeldAudio(std::int64_t samples) {
  written_ += samples;
}

// The lost frames took their time on the clock but never reached the stream: without this the
// next silence would make them up, a burst of zeros as long as the loss (up to the catch-up
// bound). The frames are those of the stream's rate, as the capture delivers them, so the mark
// takes the place of the first of them exactly and the rest are forgiven.
void SilenceFiller::markLoss(std::int64_t frames) {
  const std::int64_t mark = std::min(frames, std::max<std::int64_t>(settings_.silenceChunk, 1));
  const std::int64_t before = written_;
  writeZeros(mark);
  forgiven_ += frames - (written_ - before);
  noteWrite(0);
}

std::int64_t SilenceFiller::owedAt(DispatchClock::time_point now) const {
  return samplesIn(now - origin_, settings_.sampleRate) - forgiven_ - written_;
}

// The first due tick comes within a tick's time of the moment the silence fell due when the
// queue's thread runs on time; a tick's time more is left for a busy machine's timer.
bool SilenceFiller::firstTickLateAt(DispatchClock::time_point now) const {
  const std::chrono::duration<double> elapsed = now - lastWrite_;
  const std::chrono::duration<double> late = 2 * silenceTickInterval;
  return elapsed.count() - settings_.silenceAfter > late.count();
}

bool SilenceFiller::silenceDueAt(DispatchClock::time_point now) const {
  const std::chrono::duration<double> elapsed = now - lastWrite_;
  return elapsed.count() >= settings_.silenceAfter;
}

// No tick is due before the last write is silenceAfter old, and any write only moves it later,
// so the timer may sleep until then: while audio flows the queue's thread never wakes for a
// tick, and every block still comes at the tick it always came at. The margin keeps a tick that
// falls just at the moment from being skipped by the time the clock took to read.
void SilenceFiller::skipTicksThatCannotBeDue(DispatchClock::time_point now) {
  const std::chrono::duration<double> elapsed = now - lastWrite_;
  if (!timer_ || !(elapsed.count() < settings_.silenceAfter)) {
    return;
  }
  timer_->deferUntil(DispatchClock::now() + secondsAsDuration(settings_.silenceAfter) -
                     std::chrono::duration_cast<DispatchClock::duration>(elapsed) -
                     std::chrono::milliseconds(1));
}

void SilenceFiller::writeZeros(std::int64_t samples) {
  for (std::int64_t remaining = samples; remaining > 0 && !silence_.empty();) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(remaining, std::ssize(silence_)));
    writeSamples({silence_.data(), count});
    written_ += static_cast<std::int64_t>(count);
    remaining -= static_cast<std::int64_t>(count);
  }
}

}  // namespace sysaudio
