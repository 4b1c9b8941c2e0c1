// Which application's audio stays out when the process that started sysaudio is not itself an
// application. The capture service excludes audio by application, and lists as applications only
// what the system counts as one (an app with its windows, Terminal, a menu bar item), so the
// parent is often not listed: a command-line tool run from a terminal, an Electron or Chromium
// helper process that an app started sysaudio from, a node or python process started by an app,
// or a shell that wraps the command (sh -c). The rule: walk up from the parent through its
// ancestors, the parent itself first, and take the first process that the service lists. So a
// command-line parent in Terminal leaves out Terminal; an app's helper or script, the app. An
// app that sysaudio's parent runs under is never passed over for one further up: the nearest
// listed process wins. When no ancestor is listed, nothing is left out, and that is not an
// error: the parent may well play no audio.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <unordered_set>

namespace sysaudio::screencapturekit {

// The parent of a running process, or none when it cannot be looked up.
using ParentLookup = std::function<std::optional<pid_t>(pid_t)>;

// The nearest of parent and its ancestors whose process is in listedApplications, or none. The
// walk ends without a result at pid 1 (launchd, which every app's ancestry reaches and which is
// no application) or 0, at a process whose parent cannot be looked up, and on a loop in the
// table (a pid reused while walking).
std::optional<pid_t> nearestListedAncestor(pid_t parent,
                                           const std::unordered_set<pid_t>& listedApplications,
                                           const ParentLookup& parentOf);

}  // namespace sysaudio::screencapturekit
