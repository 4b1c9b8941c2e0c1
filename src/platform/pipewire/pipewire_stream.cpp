#include "platform/pipewire/pipewire_stream.h"

#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/dispatch.h"
#include "platform/pipewire/link_policy.h"
#include "platform/pipewire/process_tree.h"
#include "platform/pipewire/stream_owner.h"

namespace sysaudio::pipewire {

namespace {

constexpr std::int64_t startTimeoutSeconds = 5;

}  // namespace

std::unique_ptr<CaptureHandOver> makeCaptureHandOver(CaptureOutput& output, SerialQueue& queue) {
  return std::make_unique<CaptureHandOver>(ringFrames(), output, queue);
}

// The application is taken now, at the start: the parent's pid may name another process once
// the parent has gone.
PipeWireStream::PipeWireStream(PipeWireConnection& connection, const CaptureRequest& request,
                               CaptureOutput& output, SerialQueue& outputQueue, StopHandler onStop)
    : connection_(connection),
      parentApplication_(applicationOfParent(request.parentProcess)),
      machineID_(machineID()),
      output_(output),
      outputQueue_(outputQueue),
      onStop_(std::move(onStop)) {}

PipeWireStream::~PipeWireStream() {
  {
    LoopLock lock(connection_.threadLoop());
    connection_.setObserver(nullptr);
    filterHook_.remove();
    filter_.reset();
    links_.reset();
    startTimer_.reset();
  }
  // The real-time thread is gone with the stream; now the queue side stops, on the queue: a stop
  // already queued reads the hand-over, and goes through first.
  if (outputQueue_.isCurrent()) {
    handOver_.reset();
    return;
  }
  outputQueue_.sync([this] { handOver_.reset(); });
}

void PipeWireStream::start(StartCompletion completion) {
  LoopLock lock(connection_.threadLoop());
  if (!connection_.lostDescription().empty()) {
    completion(connection_.lostDescription());
    return;
  }
  startCompletion_ = std::move(completion);
  handOver_ = makeCaptureHandOver(output_, outputQueue_);
  if (std::optional<std::string> error = connectFilter()) {
    finishStart(std::move(error));
    return;
  }
  pw_loop* loop = pw_thread_loop_get_loop(connection_.threadLoop());
  links_.emplace(connection_.core(), loop, [this] { updateLinks(); });
  startTimer_ =
      LoopSourceHandle(pw_loop_add_timer(loop, &onStartTimeout, this), LoopSourceDeleter{loop});
  timespec timeout{startTimeoutSeconds, 0};
  pw_loop_update_timer(loop, startTimer_.get(), &timeout, nullptr, false);
  connection_.setObserver(this);
}

std::optional<std::string> PipeWireStream::connectFilter() {
  // No automatic connection: the session manager leaves the node alone, and the only links into
  // it are the ones made here.
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_CLASS, "Stream/Input/Audio",
                                           PW_KEY_NODE_NAME, "sysaudio", PW_KEY_NODE_DESCRIPTION,
                                           "sysaudio system audio capture", PW_KEY_NODE_AUTOCONNECT,
                                           "false", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  filter_.reset(pw_filter_new(connection_.core(), "sysaudio", props));
  if (!filter_) {
    return std::string("cannot create the capture stream: ") + std::strerror(errno);
  }
  static const pw_filter_events events = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = &PipeWireStream::onStateChanged;
    events.process = &PipeWireStream::onProcess;
    return events;
  }();
  pw_filter_add_listener(filter_.get(), filterHook_.get(), &events, this);

  // One input per position that the fold weighs on its own, each a plane of floats at the
  // graph's rate: the server mixes what is linked into it and converts nothing.
  for (std::size_t input = 0; input < captureInputCount; ++input) {
    const std::string channel(captureInputPositions[input]);
    const std::string name = "input_" + channel;
    ports_[input] = pw_filter_add_port(
        filter_.get(), PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          name.c_str(), PW_KEY_AUDIO_CHANNEL, channel.c_str(), nullptr),
        nullptr, 0);
    if (ports_[input] == nullptr) {
      return std::string("cannot create the capture stream's ports: ") + std::strerror(errno);
    }
  }
  const int result = pw_filter_connect(filter_.get(), PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
  if (result < 0) {
    return std::string("cannot connect the capture stream: ") + spa_strerror(result);
  }
  return std::nullopt;
}

void PipeWireStream::finishStart(std::optional<std::string> error) {
  startTimer_.reset();
  if (StartCompletion completion = std::exchange(startCompletion_, nullptr)) {
    completion(std::move(error));
  }
}

void PipeWireStream::onStartTimeout(void* data, std::uint64_t) {
  static_cast<PipeWireStream*>(data)->fail("the PipeWire server did not start the capture stream");
}

void PipeWireStream::onStateChanged(void* data, pw_filter_state, pw_filter_state state,
                                    const char* error) {
  auto& self = *static_cast<PipeWireStream*>(data);
  switch (state) {
    case PW_FILTER_STATE_PAUSED:
    case PW_FILTER_STATE_STREAMING:
      if (self.startCompletion_) {
        self.nodeID_ = pw_filter_get_node_id(self.filter_.get());
        self.finishStart(std::nullopt);
        self.updateLinks();
      }
      return;
    case PW_FILTER_STATE_ERROR:
      self.fail(std::string("the capture stream failed: ") +
                (error != nullptr ? error : "unknown error"));
      return;
    case PW_FILTER_STATE_UNCONNECTED:
      // The filter never disconnects by itself: with no error, someone removed its node from
      // the server, and no audio will ever reach it again.
      self.fail(error != nullptr ? std::string("the capture stream failed: ") + error
                                 : std::string("the capture stream was removed from the audio "
                                               "server"));
      return;
    case PW_FILTER_STATE_CONNECTING:
      return;
  }
}

void PipeWireStream::connectionLost(const std::string& description) {
  fail(description);
}

// Before the start completes, a failure is the start's; afterwards it is a stop. What befalls
// the stream after its first failure, such as the error state that follows a lost connection,
// is reported too: whoever listens keeps the first report.
void PipeWireStream::fail(const std::string& description) {
  if (startCompletion_) {
    finishStart(description);
    return;
  }
  // On the output's queue, after the audio already handed over, so that no write of samples is
  // cut short by the end that the stop brings.
  outputQueue_.async([this, description] {
    if (handOver_) {
      handOver_->deliverReady();
    }
    onStop_(description);
  });
}

void PipeWireStream::graphChanged() {
  if (startCompletion_ || nodeID_ == SPA_ID_INVALID) {
    return;
  }
  updateLinks();
}

void PipeWireStream::updateLinks() {
  std::erase_if(takenNodes_,
                [this](const auto& entry) { return !connection_.nodes().contains(entry.first); });
  if (!links_) {
    return;
  }
  const std::vector<PortPair> wanted =
      wantedLinks(connection_.ports(), connection_.links(), nodeID_,
                  [this](std::uint32_t id) { return linkedSource(id); });
  links_->update(wanted, connection_.ports(), nodeID_);
}

// The channels of a node whose ports are to be linked: an application's playback stream that is
// not excluded, whose format has been listed.
std::optional<std::vector<std::string>> PipeWireStream::linkedSource(std::uint32_t id) {
  const auto node = connection_.nodes().find(id);
  if (node == connection_.nodes().end() || !takesNode(id, *node->second) ||
      !node->second->formatListed()) {
    return std::nullopt;
  }
  return node->second->sourcePositions();
}

bool PipeWireStream::takesNode(std::uint32_t id, const GraphNode& node) {
  if (id == nodeID_ || !node.described() ||
      !isApplicationPlayback(node.mediaClass(), node.linkGroup())) {
    return false;
  }
  if (const auto decided = takenNodes_.find(id); decided != takenNodes_.end()) {
    return decided->second;
  }
  // Not yet known whose it is: decide once it is.
  const std::optional<bool> checkedAreOurs = checkedProcessesAreOurs();
  if (!checkedAreOurs) {
    return false;
  }
  ClientIdentity identity;
  if (node.clientID()) {
    const GraphClient* client = connection_.client(*node.clientID());
    if (client != nullptr && !client->described()) {
      return false;
    }
    if (client != nullptr) {
      identity = client->identity();
    }
  }
  const std::optional<pid_t> owner = streamOwner(
      identity, node.claim(), *checkedAreOurs, [this, &node](const ProcessClaim& claim) {
        return claimHolds(claim, claimedProcess(claim.process), machineID_, node.seenAt());
      });
  const bool taken = !owner || !leavesOut(*owner);
  takenNodes_[id] = taken;
  return taken;
}

bool PipeWireStream::leavesOut(pid_t owner) const {
  if (owner == getpid()) {
    return true;
  }
  return parentApplication_ && belongsToRunningApplication(owner, *parentApplication_);
}

// Known once the capture's own node and its client are.
std::optional<bool> PipeWireStream::checkedProcessesAreOurs() {
  if (checkedProcessesAreOurs_) {
    return checkedProcessesAreOurs_;
  }
  const auto own = connection_.nodes().find(nodeID_);
  if (own == connection_.nodes().end() || !own->second->clientID()) {
    return std::nullopt;
  }
  const GraphClient* client = connection_.client(*own->second->clientID());
  if (client == nullptr || !client->described()) {
    return std::nullopt;
  }
  checkedProcessesAreOurs_ = pipewire::checkedProcessesAreOurs(client->identity(), getpid());
  return checkedProcessesAreOurs_;
}

// On the server's real-time thread: the graph's rate and the cycle's length come with the
// position; an input with nothing linked has no buffer.
void PipeWireStream::onProcess(void* data, spa_io_position* position) {
  auto& self = *static_cast<PipeWireStream*>(data);
  if (position == nullptr || !self.handOver_) {
    return;
  }
  const std::uint32_t rate = position->clock.rate.denom;
  const auto frames = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(position->clock.duration, largestCycleFrames));
  CapturePlanes planes{};
  for (std::size_t input = 0; input < captureInputCount; ++input) {
    planes[input] = static_cast<const float*>(pw_filter_get_dsp_buffer(self.ports_[input], frames));
  }
  self.handOver_->take(planes, frames, rate);
}

}  // namespace sysaudio::pipewire
