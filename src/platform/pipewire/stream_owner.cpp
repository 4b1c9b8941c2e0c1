/*
 * Decides whose a playback stream is: streamOwner takes a native client's checked pid when the
 * checked pids are this namespace's, and otherwise a claim, the stream's before the client's, that
 * passes the holds test, which claimHolds can serve by comparing the claim with what was found of
 * its process.
 */
#include "platform/pipewire/stream_owner.h"

namespace sysaudio::pipewire {

namespace {

// The kernel keeps a process's name in 16 bytes, the last a terminating zero.
constexpr std::size_t longestKernelName = 15;

bool runsBinary(const ClaimedProcess& found, const std::string& binary) {
  if (!found.executable.empty()) {
    return found.executable == binary;
  }
  // With no executable to compare, the kernel's name is matched against the claimed file name cut
  // to its first 15 bytes, so a 20-byte name matches a kernel name holding its first 15.
  return found.name == binary.substr(0, longestKernelName);
}

}  // namespace

bool claimHolds(const ProcessClaim& claim, const std::optional<ClaimedProcess>& found,
                std::string_view machineID, std::uint64_t streamSeenAt) {
  return found && found->startTime <= streamSeenAt && !claim.binary.empty() &&
         runsBinary(*found, claim.binary) &&
         (claim.machineID.empty() || machineID.empty() || claim.machineID == machineID);
}

bool checkedProcessesAreOurs(const ClientIdentity& ownClient, pid_t ownProcess) {
  return ownClient.checkedProcess == ownProcess;
}

std::optional<pid_t> streamOwner(const ClientIdentity& client,
                                 const std::optional<ProcessClaim>& streamClaim,
                                 bool checkedAreOurs, const ClaimTest& holds) {
  if (!client.speaksForPulseAudioClient && checkedAreOurs && client.checkedProcess) {
    return client.checkedProcess;
  }
  const std::optional<ProcessClaim>& claim = streamClaim ? streamClaim : client.claim;
  if (!claim || !holds(*claim)) {
    return std::nullopt;
  }
  return claim->process;
}

}  // namespace sysaudio::pipewire
