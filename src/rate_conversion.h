// Frames that come tagged with the rate they were taken at, turned into one stream at the
// output rate. Frames at the output rate pass as they are, without a copy; any other rate goes
// through a resampler made for it when its first frames come.
//
// The rate may change from one delivery to the next (another client of the audio server forces
// the graph to a new rate). The stream then goes on without a gap or a step: the old resampler
// is drained as if silence followed, and its ringing past the change is added onto the first
// frames of the new one, which starts on as many zeros as put its first output frame right after
// the last one written and the audio after the change as late as the audio before it (each
// resampler's filter, of minimum phase, has a delay of its own, which is measured once per rate).
// Each half is what its filter makes of the audio on its side of the change, so their sum is the
// whole audio resampled, to within the rounding of the new start to its own input frames (half a
// frame at most); and the frames written stay time x rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "resampler.h"

namespace sysaudio {

class RateConversion {
 public:
  // Allocates its buffers; resamplers come with the frames.
  explicit RateConversion(std::int64_t outputRate);

  // Frames taken at rate, to be converted by the calls to next that follow: they stay the
  // caller's until then.
  void feed(std::span<const float> frames, std::int64_t rate);
  // The next piece of output, valid until the next call; empty once everything fed so far is
  // converted (a resampler may hold some of it back for later).
  std::span<const float> next();
  // The stream breaks here, where audio went missing: what the resampler holds comes out (by
  // the calls to next that follow), as if silence followed, and the next frames fed start afresh.
  void finish();

  // Why the last frames fed could not be converted, when the library refused their rate: they
  // are dropped, and so are all others at that rate.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void changeTo(std::int64_t rate);
  double delayAt(std::int64_t rate);
  std::vector<float> drainResampler(std::size_t silence);
  std::span<const float> fromResampler();
  std::span<const float> passedThrough();
  std::span<const float> withTail(std::span<float> produced);

  const std::int64_t outputRate_;
  // Where converted frames go, and zeros to start a resampler on.
  std::vector<float> output_;
  const std::vector<float> zeros_;

  // The rate of the frames fed, and its resampler; none at the output rate, or before any.
  std::int64_t rate_ = 0;
  std::unique_ptr<Resampler> resampler_;
  std::optional<std::string> failure_;
  // The frames fed and not yet taken.
  std::span<const float> input_;

  // Output frames handed out so far; where, in output frames, the current rate's first frame
  // went into its resampler, its filter's delay aside; and how many frames at that rate were
  // taken since.
  std::uint64_t written_ = 0;
  double segmentStart_ = 0;
  std::uint64_t segmentFrames_ = 0;
  // The delay of the resampler at each rate met so far, in output frames.
  std::vector<std::pair<std::int64_t, double>> delays_;
  // Zeros still to go first: input frames for a resampler, output frames when passing through.
  std::uint64_t leadingZeros_ = 0;

  // The ringing of the resampler before the last change, added onto the frames that follow it;
  // tailUsed_ of it are added already.
  std::vector<float> tail_;
  std::size_t tailUsed_ = 0;
  // Output ready to be handed out as it is (a drained resampler's), from readyUsed_ on.
  std::vector<float> ready_;
  std::size_t readyUsed_ = 0;
};

}  // namespace sysaudio
