// The capture on the PipeWire server: one node of its own, a filter with an input port for each
// of the positions the fold weighs (FL FR FC LFE RL RR), with links from the output ports of
// every playback stream it may take. The server mixes what is linked into each port, as an
// output device would, at the rate the graph runs at; nothing in this process converts it. The
// real-time thread folds the ports to mono and hands the frames over, tagged with that rate,
// and the sink resamples them to the requested rate on its queue.
#pragma once

#include <spa/node/io.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture_service.h"
#include "platform/dispatch.h"
#include "platform/pipewire/capture_hand_over.h"
#include "platform/pipewire/capture_links.h"
#include "platform/pipewire/capture_ports.h"
#include "platform/pipewire/parent_rule.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_handles.h"

namespace sysaudio::pipewire {

// The hand-over as the capture makes it: a ring of ringFrames() mono frames.
std::unique_ptr<CaptureHandOver> makeCaptureHandOver(CaptureOutput& output, SerialQueue& queue);

class PipeWireStream final : public RunningCapture, private GraphObserver {
 public:
  // No description means the capture runs.
  using StartCompletion = std::function<void(std::optional<std::string> error)>;

  // Captures for request into output, on outputQueue; a stop once the start has completed goes
  // to onStop. Nothing reaches the server before start. The rate it captures at is the graph's,
  // not the request's: the sink resamples.
  PipeWireStream(PipeWireConnection& connection, const CaptureRequest& request,
                 CaptureOutput& output, SerialQueue& outputQueue, StopHandler onStop);
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;
  ~PipeWireStream() override;

  // Calls completion exactly once, on the connection's thread or this one.
  void start(StartCompletion completion);

 private:
  static void onStateChanged(void* data, pw_filter_state old, pw_filter_state state,
                             const char* error);
  static void onProcess(void* data, spa_io_position* position);
  static void onStartTimeout(void* data, std::uint64_t expirations);

  void graphChanged() override;
  void connectionLost(const std::string& description) override;

  std::optional<std::string> connectFilter();
  void finishStart(std::optional<std::string> error);
  void fail(const std::string& description);
  void updateLinks();
  std::optional<std::vector<std::string>> linkedSource(std::uint32_t id);
  bool takesNode(std::uint32_t id, const GraphNode& node);
  bool leavesOut(pid_t owner) const;
  std::optional<bool> checkedProcessesAreOurs();

  PipeWireConnection& connection_;
  // The application that started sysaudio (parent_rule), whose streams stay out with this
  // process's own; none when the parent had gone before the capture was set up.
  const std::optional<Application> parentApplication_;
  // What PulseAudio clients' claims are checked against.
  const std::string machineID_;

  CaptureOutput& output_;
  SerialQueue& outputQueue_;
  const StopHandler onStop_;
  // Set before the stream connects, used by the real-time thread until the stream is gone.
  std::unique_ptr<CaptureHandOver> handOver_;

  StartCompletion startCompletion_;
  LoopSourceHandle startTimer_;
  std::uint32_t nodeID_ = SPA_ID_INVALID;
  // Decisions about playback streams, taken once each when their owner is known.
  std::map<std::uint32_t, bool> takenNodes_;
  // Whether the server's checked pids are this process's, once its own client is known.
  std::optional<bool> checkedProcessesAreOurs_;
  std::optional<CaptureLinks> links_;

  FilterHandle filter_;
  // The filter's input ports, in CaptureInput order; they go with the filter.
  std::array<void*, captureInputCount> ports_{};
  Hook filterHook_;
};

}  // namespace sysaudio::pipewire
