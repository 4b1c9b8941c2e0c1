// Which process a playback stream belongs to, from what its client says and what the server
// checked.
//
// The server records the process at the other end of each client's socket, as the kernel
// reports it (pipewire.sec.pid); a client also reports a process of its own
// (application.process.id, .binary, .machine-id), which is only its word, and which inside
// another pid namespace (Flatpak, containers) names a process of that namespace. So for a native
// client the checked pid is the truth. A PulseAudio application is a client of the PulseAudio
// server, which connects to PipeWire on its behalf: the checked pid is that server's own, and
// PipeWire 0.3.65's pipewire-pulse keeps nothing of the application's socket credentials (its
// clients carry pipewire-pulse's pipewire.sec.* and the application's own words only). So a
// PulseAudio client's claim is taken only when it is consistent with the process it names: that
// process can be seen here, started before the stream was seen, runs the executable the claim
// names, on the machine the claim names.
//
// What that cannot catch: a client that names a process of the application, its executable's
// name and this machine's id (which any process may read) is taken at its word; and a client in
// another pid namespace whose number there is that of a process of the application running the
// same executable as it is mistaken for that process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sysaudio::pipewire {

// What a client or a stream says of the process it belongs to.
struct ProcessClaim {
  pid_t process = 0;      // application.process.id
  std::string binary;     // application.process.binary: its executable's file name
  std::string machineID;  // application.process.machine-id; may be missing

  bool operator==(const ProcessClaim&) const = default;
};

struct ClientIdentity {
  std::optional<pid_t> checkedProcess;  // pipewire.sec.pid
  std::optional<ProcessClaim> claim;
  // client.api is "pipewire-pulse": the PulseAudio server speaks for an application.
  bool speaksForPulseAudioClient = false;
};

// What can be seen here of the process a claim names.
struct ClaimedProcess {
  std::uint64_t startTime = 0;  // clock ticks after boot
  // Its executable's file name; empty when it cannot be read (another user's process, or one
  // that made itself undumpable), and then its name as the kernel keeps it, cut to 15 bytes.
  std::string executable;
  std::string name;
};

// True when the claim is consistent with the process found under its pid, if any: that process
// started no later than streamSeenAt (when the stream was first seen, in the same clock), runs
// the executable the claim names, and the claim names no other machine than machineID (ignored
// when empty).
bool claimHolds(const ProcessClaim& claim, const std::optional<ClaimedProcess>& found,
                std::string_view machineID, std::uint64_t streamSeenAt);

// True when the server's checked pids are numbers of this process's pid namespace: its own
// client's checked pid is its own pid. Otherwise (sysaudio in a container, the server outside)
// they name nothing here, and the claims, which the container's clients make in its numbers,
// are all there is.
bool checkedProcessesAreOurs(const ClientIdentity& ownClient, pid_t ownProcess);

using ClaimTest = std::function<bool(const ProcessClaim&)>;

// The process a stream belongs to, if it can be told: a native client's checked pid, or else a
// claim that passes holds. streamClaim is the claim on the stream node itself, which PulseAudio
// streams carry; it wins over the client's.
std::optional<pid_t> streamOwner(const ClientIdentity& client,
                                 const std::optional<ProcessClaim>& streamClaim,
                                 bool checkedAreOurs, const ClaimTest& holds);

}  // namespace sysaudio::pipewire
