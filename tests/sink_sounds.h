// When sounds played, as the server played them: a capture of the session's sink, as the server
// mixes it, that notes where each sound lies by the server's clock of the graph cycles that
// played it. For a test that must know when a sound really played, which no player reports and
// which a player's start-up on a loaded machine moves by tenths of a second.
//
// The server's clock is the monotonic clock, as the steady clock is here, so the moments compare
// with any other this process takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pipewire/pipewire_handles.h"

namespace sysaudio::test {

struct StreamDeleter {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};

// One sound: its samples above the threshold, each no further than the quiet that separates
// sounds from the one before it.
struct Sound {
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
  // Whether a quiet sample was heard right before the first: a graph cycle that the capture
  // missed on a loaded machine, just before it, may have held the sound's true start.
  bool startHeard = false;
};

class SinkSounds {
 public:
  // Connects to the server listening at socketPath with a capture stream of the sink node named
  // sinkName (its monitor, linked by the session manager), and returns once the stream runs;
  // throws if it cannot. A sample is loud above threshold, and sounds are apart when quiet
  // passes between two loud samples.
  SinkSounds(const std::string& socketPath, const std::string& sinkName, float threshold,
             std::chrono::milliseconds quiet);
  SinkSounds(const SinkSounds&) = delete;
  SinkSounds& operator=(const SinkSounds&) = delete;
  ~SinkSounds();

  // Stops the capture and returns the sounds it heard, in order.
  std::vector<Sound> finish();
  // Frames of the graph's that never reached the stream: cycles it missed on a loaded machine.
  std::uint64_t framesMissed() const { return framesMissed_.load(); }

 private:
  struct Heard {
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool startHeard = false;
  };

  static void onProcess(void* data);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  void note(std::int64_t nanoseconds);

  const float threshold_;
  const std::int64_t quietNanoseconds_;
  // Touched by the real-time thread only, until finish has stopped it.
  std::vector<Heard> sounds_;
  std::size_t soundCount_ = 0;
  std::uint64_t nextTicks_ = 0;
  // Whether cycles were missed since the last quiet sample.
  bool missedSinceQuiet_ = true;
  std::atomic<std::uint64_t> framesMissed_{0};
  // Touched on the loop's thread, and by the constructor under the loop's lock.
  bool streaming_ = false;
  std::string failure_;

  pipewire::ThreadLoopHandle threadLoop_;
  pipewire::ContextHandle context_;
  pipewire::CoreHandle core_;
  std::unique_ptr<pw_stream, StreamDeleter> stream_;
  pipewire::Hook streamHook_;
};

}  // namespace sysaudio::test
