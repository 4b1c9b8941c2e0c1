#include "platform/screencapturekit/application_ancestry.h"

namespace sysaudio::screencapturekit {

namespace {

// Deeper than any real ancestry; it only ends a walk through a loop of reused pids.
constexpr int deepestAncestry = 256;

}  // namespace

std::optional<pid_t> nearestListedAncestor(pid_t parent,
                                           const std::unordered_set<pid_t>& listedApplications,
                                           const ParentLookup& parentOf) {
  pid_t process = parent;
  for (int depth = 0; depth < deepestAncestry && process > 1; ++depth) {
    if (listedApplications.contains(process)) {
      return process;
    }
    const std::optional<pid_t> next = parentOf(process);
    if (!next || *next == process) {
      return std::nullopt;
    }
    process = *next;
  }
  return std::nullopt;
}

}  // namespace sysaudio::screencapturekit
