// Who counts as the application that started sysaudio, whose audio stays out:
//
//   the process that started sysaudio (or, when that is only a non-interactive shell or a
//   command such as timeout that runs sysaudio, the first process above such wrappers) and
//   every process descended from it, except the jobs that an interactive shell among them
//   starts.
//
// Why all descendants: an application's players are its children, grandchildren, children it
// started in a session or process group of their own (Python's start_new_session, Node's
// detached, setsid, timeout's own group), and none of them is anyone else's. Why a tree and not
// the parent's process group: what a desktop launches often stays in the launcher's group (and
// session), so the group of an application started from a desktop may hold every application
// the desktop started.
//
// Why the jobs of an interactive shell are not: a terminal is a tree of processes too, and what
// a user plays from the shell that started sysaudio (`sysaudio > a.f32 &`, then a player) is the
// user's, not the shell's. A shell with job control puts each command typed at it in a process
// group of its own. So a process in another group than its parent's is a job when that parent is
// an interactive shell on a terminal (by its command line: a shell given no script and no
// command string), and a child that an application moved to a group of its own is not, its
// parent being no such shell. A job that goes on to make a session of its own is still the
// user's.
//
// Why the climb past a shell or a command runner: `Popen("sysaudio", shell=True)`,
// `timeout 3600 sysaudio` and a launcher script that does not exec make that wrapper the parent,
// and the application that plays is the one above it. A wrapper is a shell that runs a script
// or a command string, or reads them from a pipe, or a command whose command line ends with the
// whole command line of the process it runs (timeout, sudo; env and nice exec and leave none).
// The climb goes through wrappers only, one process at a time, and never into another session (a
// terminal emulator's shells, a service, a daemon), another control group (the scope systemd
// gives each desktop application, a service), an init, or an interactive shell (the wrapper is
// then the user's job): so it never reaches a desktop shell, a terminal emulator, a session
// manager or systemd --user unless one of them is the parent itself. Pid 1 of a container is
// climbed into: there it is the container's program.
//
// An init counts alone: pid 1 of the machine, or a process in a control group named init.scope
// (systemd, system or user instance). Everything descends from it, and it adopts every orphan;
// it is the parent only when sysaudio was orphaned before it looked, or runs as a service. Pid 1
// of a container's pid namespace is an application like any other: the container's program.
//
// What the rule cannot see: a process that leaves the tree by double-forking is adopted by init
// or the nearest subreaper and is someone else's, unless the application is that subreaper
// (PR_SET_CHILD_SUBREAPER); a player started for the application by a server (D-Bus activation,
// a sound server's own module) is the server's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

#include "platform/pipewire/process_table.h"

namespace sysaudio::pipewire {

struct Application {
  ProcessIdentity root;
  bool withDescendants = true;  // false for an init
};

// The application of parent, the process that started sysaudio, whose own command line is
// ownCommandLine; none when the parent cannot be seen.
std::optional<Application> applicationOf(pid_t parent, std::span<const std::string> ownCommandLine,
                                         const ProcessTable& table);

// True when process is the application's root, the same process and not one that took its pid,
// or one of the root's descendants that is not an interactive shell's job.
bool belongsToApplication(pid_t process, const Application& application, const ProcessTable& table);

}  // namespace sysaudio::pipewire
