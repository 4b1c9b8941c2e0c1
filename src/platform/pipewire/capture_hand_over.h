// The path captured audio takes from the server's real-time thread to the sink's queue. Each
// graph cycle the real-time side folds the capture's inputs to mono, copies the frames into a
// ring sized in time, tagged with the rate the graph runs at, and raises a signal source when
// the queue should come; nothing there locks, allocates or waits. The queue side, run by that
// signal, hands everything the ring holds to the stream output, in pieces of contiguous frames
// at one rate.
//
// Each wake-up of the queue costs a thread switch, a write to standard output and the
// bookkeeping around them, so the queue is woken once per wakeInterval of audio, or once per
// cyclesPerWake graph cycles, whichever is longer, but at least once per longestWait of audio
// (the sink writes silence after 200 ms without audio): a cycle that leaves less than that in the
// ring waits there for the next one, and a timer hands over what is left when no cycle follows.
// The first cycle after a pause always wakes it at once.
//
// The ring holds stallBudget of audio at usualGraphRate, whatever the graph's quantum, so a
// reader may stall that long (plus what its pipe holds) without losing a frame while the graph
// runs at that rate or slower; a graph forced faster fills it sooner, in proportion. Past that
// the newest audio is lost; the output learns how much, at the place where it went missing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/capture_service.h"
#include "platform/dispatch.h"
#include "platform/pipewire/channel_fold.h"
#include "platform/pipewire/frame_ring.h"

namespace sysaudio::pipewire {

inline constexpr std::chrono::seconds stallBudget{2};
inline constexpr std::int64_t usualGraphRate = 48000;
inline constexpr std::chrono::milliseconds wakeInterval{10};
inline constexpr std::size_t cyclesPerWake = 2;
inline constexpr std::chrono::milliseconds longestWait{100};
// How much longer than the time between two wake-ups the timer waits before it hands over what
// is left: room for a late buffer.
inline constexpr std::chrono::milliseconds leftoversMargin{20};
// The most frames a graph cycle hands the capture: the size of a filter's port buffers.
inline constexpr std::size_t largestCycleFrames = 8192;

// Frames the ring holds: stallBudget of them at usualGraphRate.
std::size_t ringFrames();

// How long after a wake-up the timer hands over what the last buffers left in the ring, when
// the graph's cycles are cycleFrames long at rate.
std::chrono::nanoseconds leftoversDelay(std::size_t cycleFrames, std::uint32_t rate);

class CaptureHandOver {
 public:
  // Allocates and touches all its memory, a ring of ringFrames mono frames; output is called on
  // queue.
  CaptureHandOver(std::size_t ringFrames, CaptureOutput& output, SerialQueue& queue);
  CaptureHandOver(const CaptureHandOver&) = delete;
  CaptureHandOver& operator=(const CaptureHandOver&) = delete;
  // Stops the queue side; once it returns, no delivery runs or will run.
  ~CaptureHandOver();

  // On the real-time thread: one graph cycle's frames, at most largestCycleFrames of each
  // plane, taken at rate.
  void take(const CapturePlanes& planes, std::size_t frames, std::uint32_t rate);

  // On the queue: hands over everything the ring holds now. The signal and the timer run it;
  // whoever else must see the audio out first (a stop) may run it too.
  void deliverReady();

  std::uint64_t framesLost() const { return ring_.framesLost(); }

 private:
  void onReady();
  void onLeftovers();
  std::size_t write(const CapturePlanes& planes, std::size_t frames, std::uint32_t rate);

  CaptureOutput& output_;
  FrameRing ring_;
  // Where the fold puts a piece of a cycle on its way into the ring.
  std::vector<float> folded_;
  // The frames and rate of the last cycle taken.
  std::atomic<std::size_t> lastCycleFrames_{0};
  std::atomic<std::uint32_t> lastCycleRate_{0};
  // The queue side's: the rate of the frames it hands over next.
  std::uint32_t deliveredRate_ = 0;
  // Whether the timer is set to hand over what the last buffers left in the ring. Changed and
  // read by read-modify-writes only, on both sides, so that each one sees what the one before it
  // did.
  std::atomic<int> leftoversTimerSet_{0};
  // Declared last: they stop before what their handlers use goes.
  TimerSource leftovers_;
  SignalSource ready_;
};

}  // namespace sysaudio::pipewire
