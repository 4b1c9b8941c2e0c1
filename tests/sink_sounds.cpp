/*
 * Captures the named sink's mix through a PipeWire input stream and groups its loud samples into
 * sounds stamped by the graph's clock. The constructor builds the thread loop, context, core and
 * stream, then waits under the loop's lock until onStateChanged reports streaming or an error.
 * onProcess runs on the real-time thread each cycle: it counts the frames of cycles it missed and
 * hands each loud sample's time to note. note extends the current sound or opens a new one in a
 * preallocated array. finish disconnects the stream before reading that array.
 */
#include "sink_sounds.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sysaudio::test {

namespace {

// The rate the session's sink runs at, so that the stream needs no resampling, which would
// delay what it hands over.
constexpr std::int64_t sinkRate = 48000;
// Capacity of sounds_, allocated up front so that note on the real-time thread only indexes and
// never grows the vector.
constexpr std::size_t mostSounds = 1024;
// How long the constructor waits for the stream to reach streaming before it throws.
constexpr int startTimeoutSeconds = 20;

}  // namespace

SinkSounds::SinkSounds(const std::string& socketPath, const std::string& sinkName, float threshold,
                       std::chrono::milliseconds quiet)
    : threshold_(threshold),
      quietNanoseconds_(std::chrono::nanoseconds(quiet).count()),
      sounds_(mostSounds) {
  // Must come before any other PipeWire call.
  pw_init(nullptr, nullptr);
  threadLoop_.reset(pw_thread_loop_new("sink-sounds", nullptr));
  if (!threadLoop_) {
    throw std::runtime_error(std::string("pw_thread_loop_new: ") + std::strerror(errno));
  }
  context_.reset(pw_context_new(pw_thread_loop_get_loop(threadLoop_.get()), nullptr, 0));
  // The loop's thread runs before the stream exists, so state events can arrive while the
  // constructor waits below.
  if (!context_ || pw_thread_loop_start(threadLoop_.get()) != 0) {
    throw std::runtime_error("cannot set up a PipeWire client for the sink's sounds");
  }
  // Held to the end of the constructor; the timed wait releases it while blocked so the loop's
  // thread can run onStateChanged.
  pipewire::LoopLock lock(threadLoop_.get());
  core_.reset(pw_context_connect(
      context_.get(), pw_properties_new(PW_KEY_REMOTE_NAME, socketPath.c_str(), nullptr), 0));
  if (!core_) {
    throw std::runtime_error("cannot connect to " + socketPath + ": " + std::strerror(errno));
  }
  // The capture-sink key makes this input stream record the target sink's monitor rather than a
  // source.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_STREAM_CAPTURE_SINK,
      "true", PW_KEY_TARGET_OBJECT, sinkName.c_str(), PW_KEY_NODE_NAME, "sink-sounds", nullptr);
  stream_.reset(pw_stream_new(core_.get(), "sink-sounds", props));
  if (!stream_) {
    throw std::runtime_error(std::string("cannot create the stream: ") + std::strerror(errno));
  }
  // One static table serves every instance; the this pointer passed with it tells the callbacks
  // which object they serve.
  static const pw_stream_events events = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &SinkSounds::onStateChanged;
    events.process = &SinkSounds::onProcess;
    return events;
  }();
  pw_stream_add_listener(stream_.get(), streamHook_.get(), &events, this);

  std::uint8_t podStorage[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podStorage, sizeof podStorage);
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32;
  format.rate = sinkRate;
  format.channels = 1;
  format.position[0] = SPA_AUDIO_CHANNEL_MONO;
  // Offers only mono F32 at sinkRate, so onProcess can read plain floats, one per frame.
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  const int result = pw_stream_connect(
      stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  if (result < 0) {
    throw std::runtime_error(std::string("cannot connect the stream: ") + spa_strerror(result));
  }
  timespec deadline{};
  // An absolute deadline, now plus 20 s, so repeated wake-ups in the loop below do not extend the
  // total wait.
  pw_thread_loop_get_time(threadLoop_.get(), &deadline,
                          static_cast<std::int64_t>(startTimeoutSeconds) * SPA_NSEC_PER_SEC);
  // onStateChanged signals on every state change, so both flags are checked again after each
  // wake-up.
  while (!streaming_ && failure_.empty()) {
    if (pw_thread_loop_timed_wait_full(threadLoop_.get(), &deadline) != 0) {
      throw std::runtime_error("the capture of " + sinkName + " did not start in time");
    }
  }
  if (!failure_.empty()) {
    throw std::runtime_error("the capture of " + sinkName + " failed: " + failure_);
  }
}

SinkSounds::~SinkSounds() {
  // Nothing may run on the loop's thread while the objects it calls back go.
  if (threadLoop_) {
    // Joins the loop's thread before the member handles are destroyed, so no callback runs on a
    // half-destroyed object.
    pw_thread_loop_stop(threadLoop_.get());
  }
}

std::vector<Sound> SinkSounds::finish() {
  {
    pipewire::LoopLock lock(threadLoop_.get());
    // Per the header's rule, the real-time thread stops touching sounds_ and soundCount_ once the
    // stream is stopped, so the loop below reads them without the lock.
    pw_stream_disconnect(stream_.get());
  }
  std::vector<Sound> sounds;
  // The server's nanoseconds are on the monotonic clock, which the steady clock uses here, so they
  // convert with no offset.
  const auto at = [](std::int64_t nanoseconds) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
  };
  for (std::size_t i = 0; i < soundCount_; ++i) {
    sounds.push_back({at(sounds_[i].first), at(sounds_[i].last), sounds_[i].startHeard});
  }
  return sounds;
}

// On the real-time thread: the samples of this cycle, the first of which the server plays at
// the cycle's time.
void SinkSounds::onProcess(void* data) {
  auto& self = *static_cast<SinkSounds*>(data);
  // Null when no buffer is ready; there is then nothing to queue back.
  pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream_.get());
  if (buffer == nullptr) {
    return;
  }
  pw_time time{};
  // A zero time.now means the stream has no clock yet; such a cycle's samples are skipped but its
  // buffer is still returned.
  const bool timed =
      pw_stream_get_time_n(self.stream_.get(), &time, sizeof time) == 0 && time.now > 0;
  const spa_data& d = buffer->buffer->datas[0];
  if (timed && d.data != nullptr && d.chunk != nullptr) {
    // Clamps keep the read inside the mapped buffer; with maxsize 4096, offset 4000 and size 400,
    // size becomes 96.
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* samples =
        reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
    // nextTicks_ is where this cycle should start if none was missed. After a cycle at tick 1000
    // with 256 frames, a cycle at 1768 means 512 frames missed. Zero marks the first cycle.
    if (self.nextTicks_ != 0 && time.ticks > self.nextTicks_) {
      self.framesMissed_.fetch_add(time.ticks - self.nextTicks_);
      self.missedSinceQuiet_ = true;
    }
    self.nextTicks_ = time.ticks + size / sizeof(float);
    for (std::size_t i = 0; i < size / sizeof(float); ++i) {
      if (std::fabs(samples[i]) > self.threshold_) {
        // Sample i plays i/48000 s after the cycle's time; i = 480 gives 10,000,000 ns, 10 ms.
        self.note(time.now + static_cast<std::int64_t>(i) * 1'000'000'000 / sinkRate);
      } else {
        // A quiet sample means the next sound's start was heard rather than lost in a missed
        // cycle.
        self.missedSinceQuiet_ = false;
      }
    }
  }
  pw_stream_queue_buffer(self.stream_.get(), buffer);
}

void SinkSounds::note(std::int64_t nanoseconds) {
  // A new sound starts when the gap since the last loud sample exceeds the quiet: with 200 ms, a
  // last sample at 1.00 s and this one at 1.25 s opens a new sound, and one at 1.15 s extends it.
  if (soundCount_ == 0 || nanoseconds - sounds_[soundCount_ - 1].last > quietNanoseconds_) {
    // Once the array is full, loud samples that would open a new sound are dropped; those within
    // the quiet still extend the last one.
    if (soundCount_ == sounds_.size()) {
      return;
    }
    // missedSinceQuiet_ starts true, so a sound before any quiet sample, or after a missed cycle
    // with no quiet since, is marked as not heard at its start.
    sounds_[soundCount_++] = {nanoseconds, nanoseconds, !missedSinceQuiet_};
  }
  sounds_[soundCount_ - 1].last = nanoseconds;
}

void SinkSounds::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                const char* error) {
  auto& self = *static_cast<SinkSounds*>(data);
  if (state == PW_STREAM_STATE_STREAMING) {
    self.streaming_ = true;
  } else if (state == PW_STREAM_STATE_ERROR) {
    // A non-empty failure_ ends the constructor's wait with an exception.
    self.failure_ = error != nullptr ? error : "unknown error";
  }
  // Wakes the constructor's wait on every change; it decides from the flags whether to keep
  // waiting.
  pw_thread_loop_signal(self.threadLoop_.get(), false);
}

}  // namespace sysaudio::test
