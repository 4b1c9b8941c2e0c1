#include "platform/pipewire/parent_rule.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sysaudio::pipewire {
namespace {

// A process table as /proc would show it.
struct Row {
  pid_t pid;
  pid_t parent;
  pid_t group;
  pid_t session;
  int terminal;  // 0: none; pts/0 is 34816
  std::vector<std::string> commandLine;
  std::string controlGroups;
  std::uint64_t startTime = 0;  // 0: the row's pid, so that children start after their parents
  bool kernelThread = false;
};

class Table final : public ProcessTable {
 public:
  explicit Table(const std::vector<Row>& rows) {
    for (Row row : rows) {
      row.startTime = row.startTime != 0 ? row.startTime : static_cast<std::uint64_t>(row.pid);
      rows_[row.pid] = row;
    }
  }

  std::optional<ProcessStatus> status(pid_t process) const override {
    const Row* row = find(process);
    if (row == nullptr) {
      return std::nullopt;
    }
    return ProcessStatus{row->parent,   row->group,     row->session,
                         row->terminal, row->startTime, row->kernelThread};
  }
  std::vector<std::string> commandLine(pid_t process) const override {
    const Row* row = find(process);
    return row != nullptr ? row->commandLine : std::vector<std::string>{};
  }
  std::string controlGroups(pid_t process) const override {
    const Row* row = find(process);
    return row != nullptr ? row->controlGroups : std::string();
  }

 private:
  const Row* find(pid_t process) const {
    const auto found = rows_.find(process);
    return found != rows_.end() ? &found->second : nullptr;
  }

  std::map<pid_t, Row> rows_;
};

constexpr int pts0 = 34816;
const std::string userManager = "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n";
const std::string desktopShell = "0::/user.slice/user-1000.slice/user@1000.service/shell.service\n";
const std::string terminalScope =
    "0::/user.slice/user-1000.slice/user@1000.service/terminal.scope\n";
const std::string scriptScope =
    "0::/user.slice/user-1000.slice/user@1000.service/app-script.scope\n";
const std::string serviceGroup =
    "0::/user.slice/user-1000.slice/user@1000.service/sysaudio.service\n";
const std::vector<std::string> sysaudio = {"sysaudio", "16000"};

// A desktop with a terminal, as ps -eo pid,ppid,pgid,sid,tty,args would list it. Each process
// that starts sysaudio in some way has a row of its own for it; the rows for the players say how
// they were started.
const Table desktop({
    // Init: kthreadd beside it tells the machine's from a container's.
    {1, 0, 1, 1, 0, {"/sbin/init"}, "0::/\n"},
    {2, 0, 0, 0, 0, {}, "", 0, true},
    {50, 1, 50, 50, 0, {"/lib/systemd/systemd", "--user"}, userManager},
    {60, 50, 60, 60, 0, {"desktop-shell"}, desktopShell},
    {100, 50, 100, 100, 0, {"terminal-server"}, terminalScope},
    // The terminal's interactive shell, and a job of it: an application, sysaudio's parent.
    {110, 100, 110, 110, pts0, {"-bash"}, terminalScope},
    {120, 110, 120, 110, pts0, {"python3", "notes.py"}, terminalScope},
    {121, 120, 120, 110, pts0, sysaudio, terminalScope},
    {122, 120, 120, 110, pts0, {"pw-play", "a.wav"}, terminalScope},
    {123, 122, 120, 110, pts0, {"pw-play", "b.wav"}, terminalScope},
    // start_new_session: a session of its own, without the terminal.
    {124, 120, 124, 124, 0, {"pw-play", "c.wav"}, terminalScope},
    {125, 124, 124, 124, 0, {"paplay", "d.wav"}, terminalScope},
    // A process group of its own in the same session: timeout, or Python's process_group=0.
    {126, 120, 126, 110, pts0, {"timeout", "5", "pw-play", "e.wav"}, terminalScope},
    {127, 126, 126, 110, pts0, {"pw-play", "e.wav"}, terminalScope},
    // A job-control shell the application runs for its user, on a terminal of its own (as an
    // editor's built-in terminal), and a job the user runs there.
    {128, 120, 128, 128, 34817, {"bash"}, terminalScope},
    {129, 128, 129, 128, 34817, {"paplay", "f.wav"}, terminalScope},
    // Double-forked by the application: adopted by init, in a session of its own.
    {140, 1, 140, 140, 0, {"pw-play", "g.wav"}, terminalScope},
    // Other jobs of the terminal's shell: a player, and a pipeline whose second process is in
    // the first one's group.
    {130, 110, 130, 110, pts0, {"pw-play", "h.wav"}, terminalScope},
    {131, 110, 131, 110, pts0, {"cat", "i.raw"}, terminalScope},
    {132, 110, 131, 110, pts0, {"pw-play", "-"}, terminalScope},
    // A command typed at the prompt that went on to make a session of its own.
    {135, 110, 135, 135, 0, {"python3", "player.py"}, terminalScope},
    // A command substitution of the shell, in the shell's own group.
    {133, 110, 110, 110, pts0, {"-bash"}, terminalScope},
    {134, 133, 110, 110, pts0, {"paplay", "j.wav"}, terminalScope},
    // A shell started from the shell, as a job, and a job of its own.
    {160, 110, 160, 110, pts0, {"bash"}, terminalScope},
    {161, 160, 161, 110, pts0, sysaudio, terminalScope},
    {162, 160, 162, 110, pts0, {"paplay", "k.wav"}, terminalScope},
    // An application that starts sysaudio through sh -c (Popen(..., shell=True)).
    {200, 110, 200, 110, pts0, {"python3", "meet.py"}, terminalScope},
    {201, 200, 200, 110, pts0, {"/bin/sh", "-c", "sysaudio 16000"}, terminalScope},
    {202, 201, 200, 110, pts0, sysaudio, terminalScope},
    {203, 200, 200, 110, pts0, {"pw-play", "l.wav"}, terminalScope},
    // An application that starts sysaudio through timeout, which leads a group of its own, and
    // plays through a detached child (setsid).
    {210, 110, 210, 110, pts0, {"node", "call.js"}, terminalScope},
    {211, 210, 211, 110, pts0, {"timeout", "3600", "sysaudio", "16000"}, terminalScope},
    {212, 211, 211, 110, pts0, sysaudio, terminalScope},
    {213, 210, 213, 213, 0, {"pw-play", "m.wav"}, terminalScope},
    // Typed at the prompt: timeout 60 sysaudio 16000 > a.f32 &
    {220, 110, 220, 110, pts0, {"timeout", "60", "sysaudio", "16000"}, terminalScope},
    {221, 220, 220, 110, pts0, sysaudio, terminalScope},
    // An application's launcher script that does not exec, under sh -c, under timeout.
    {230, 110, 230, 110, pts0, {"python3", "dictate.py"}, terminalScope},
    {231, 230, 231, 110, pts0, {"timeout", "3600", "sh", "-c", "launch 16000"}, terminalScope},
    {232, 231, 231, 110, pts0, {"sh", "-c", "launch 16000"}, terminalScope},
    {233, 232, 231, 110, pts0, {"/bin/sh", "/opt/dictate/launch", "16000"}, terminalScope},
    {234, 233, 231, 110, pts0, sysaudio, terminalScope},
    {235, 230, 235, 235, 0, {"paplay", "n.wav"}, terminalScope},
    // A script that is itself the application, launched by the desktop shell into a control
    // group of its own, and one that the launcher's double fork left to the user's service
    // manager, in the desktop's session.
    {300, 60, 60, 60, 0, {"bash", "/home/user/transcribe.sh"}, scriptScope},
    {301, 300, 60, 60, 0, sysaudio, scriptScope},
    {302, 60, 60, 60, 0, {"pw-play", "o.wav"}, desktopShell},
    {310, 50, 60, 60, 0, {"sh", "/home/user/notes.sh"}, desktopShell},
    {311, 310, 60, 60, 0, sysaudio, desktopShell},
    // A service of the user's service manager: ExecStart=sh -c "sysaudio 16000 > a.f32".
    {320, 50, 320, 320, 0, {"sh", "-c", "sysaudio 16000 > a.f32"}, serviceGroup},
    {321, 320, 320, 320, 0, sysaudio, serviceGroup},
    // A terminal emulator told to run sh -c, whose shell leads the terminal's session: the
    // emulator's command line ends with the shell's, as a wrapper's would.
    {400, 50, 400, 400, 0, {"xterm", "-e", "sh", "-c", "sysaudio 16000 > a.f32"}, terminalScope},
    {401, 400, 401, 401, 34818, {"sh", "-c", "sysaudio 16000 > a.f32"}, terminalScope},
    // A shell that init runs itself, in init's session and control group.
    {410, 1, 1, 1, 0, {"sh", "-c", "sysaudio 16000 > /tmp/a.f32"}, "0::/\n"},
    // A shell script reading its commands from a pipe: `... | sh`.
    {330, 120, 120, 110, 0, {"sh"}, terminalScope},
    {331, 330, 120, 110, 0, sysaudio, terminalScope},
    {332, 330, 332, 110, 0, {"timeout", "5", "paplay", "p.wav"}, terminalScope},
});

// A container whose one program is pid 1: no kernel threads are seen there, and pid 2 is a
// process like any other. It starts sysaudio through sh -c.
const Table container({
    {1, 0, 1, 1, 0, {"node", "server.js"}, "0::/\n"},
    {2, 1, 2, 2, 0, {"pw-play", "c.wav"}, "0::/\n"},
    {6, 1, 1, 1, 0, {"sh", "-c", "sysaudio 16000"}, "0::/\n"},
    {7, 6, 1, 1, 0, sysaudio, "0::/\n"},
    {8, 1, 8, 8, 0, {"pw-play", "a.wav"}, "0::/\n"},
    {9, 8, 8, 8, 0, {"paplay", "b.wav"}, "0::/\n"},
});

TEST(ParentRuleTest, TheApplicationIsTheParentOrWhatStartedItsWrappers) {
  struct Case {
    const char* name;
    const Table& table;
    pid_t parent;
    pid_t root;
    bool withDescendants = true;
  };
  const std::vector<Case> cases = {
      {"an application", desktop, 120, 120},
      {"the interactive shell itself", desktop, 110, 110},
      {"a shell started from the shell", desktop, 160, 160},
      {"sh -c, up to the application", desktop, 201, 200},
      {"timeout in a group of its own, up to the application", desktop, 211, 210},
      {"a launcher script under sh -c under timeout", desktop, 233, 230},
      {"a script reading a pipe", desktop, 330, 120},
      // The user's job, not the shell it was typed into.
      {"a wrapper typed at the prompt", desktop, 220, 220},
      {"a script the desktop started in a control group of its own", desktop, 300, 300},
      {"a script left to the service manager", desktop, 310, 310},
      {"a service's shell", desktop, 320, 320},
      {"the machine's init", desktop, 1, 1, false},
      {"the user's service manager", desktop, 50, 50, false},
      {"a terminal emulator's shell", desktop, 401, 401},
      {"a shell init runs", desktop, 410, 410},
      {"pid 1 of a container", container, 1, 1},
      {"sh -c, up to pid 1 of a container", container, 6, 1},
  };
  for (const Case& c : cases) {
    const std::optional<Application> application = applicationOf(c.parent, sysaudio, c.table);
    ASSERT_TRUE(application.has_value()) << c.name;
    EXPECT_EQ(application->root, (ProcessIdentity{c.root, static_cast<std::uint64_t>(c.root)}))
        << c.name << ": the root is " << application->root.pid;
    EXPECT_EQ(application->withDescendants, c.withDescendants) << c.name;
  }
  EXPECT_FALSE(applicationOf(999, sysaudio, desktop).has_value()) << "a parent that is gone";
  // In a pid namespace whose parent is outside it, getppid() is 0.
  EXPECT_FALSE(applicationOf(0, sysaudio, desktop).has_value()) << "a parent outside";
}

TEST(ParentRuleTest, EveryDescendantButAnInteractiveShellsJobsBelongs) {
  struct Case {
    const char* name;
    const Table& table;
    pid_t parent;
    pid_t process;
    bool belongs;
  };
  const std::vector<Case> cases = {
      {"the application itself", desktop, 120, 120, true},
      {"its child", desktop, 120, 122, true},
      {"its grandchild", desktop, 120, 123, true},
      {"its child in a session of its own", desktop, 120, 124, true},
      {"that child's child", desktop, 120, 125, true},
      {"its child in a group of its own", desktop, 120, 126, true},
      {"that child's child", desktop, 120, 127, true},
      {"a shell it runs on a terminal of its own", desktop, 120, 128, true},
      {"a job of that shell", desktop, 120, 129, false},
      {"a double-forked daemon", desktop, 120, 140, false},
      {"another job of the shell it was started from", desktop, 120, 130, false},
      {"the shell it was started from", desktop, 120, 110, false},
      {"the terminal", desktop, 120, 100, false},
      // sysaudio started from the shell: the shell's jobs are the user's.
      {"the shell's job", desktop, 110, 130, false},
      {"the shell's pipeline, first process", desktop, 110, 131, false},
      {"the shell's pipeline, second process", desktop, 110, 132, false},
      {"the shell's command substitution", desktop, 110, 134, true},
      {"the shell's job that made a session of its own", desktop, 110, 135, false},
      {"an inner shell's job", desktop, 160, 162, false},
      // No terminal, so no jobs: timeout made a group of its own.
      {"a child in a group of its own of a script reading a pipe", desktop, 120, 332, true},
      {"the application above sh -c", desktop, 201, 200, true},
      {"its child beside sh -c", desktop, 201, 203, true},
      {"the application above timeout, its detached child", desktop, 211, 213, true},
      {"the application above a launcher, its detached child", desktop, 233, 235, true},
      {"another job, beside the job typed with timeout", desktop, 220, 130, false},
      {"another application of the desktop", desktop, 300, 302, false},
      {"an application beside a service", desktop, 320, 122, false},
      {"the machine's init, itself", desktop, 1, 1, true},
      {"the machine's init, everything else", desktop, 1, 122, false},
      {"the user's service manager, a service", desktop, 50, 321, false},
      {"pid 1 of a container, its child in a session of its own", container, 1, 8, true},
      {"pid 1 of a container, that child's child", container, 1, 9, true},
      {"a process that cannot be seen", desktop, 120, 999, false},
  };
  for (const Case& c : cases) {
    const std::optional<Application> application = applicationOf(c.parent, sysaudio, c.table);
    ASSERT_TRUE(application.has_value()) << c.name;
    EXPECT_EQ(belongsToApplication(c.process, *application, c.table), c.belongs) << c.name;
  }
}

// Once the parent has gone, its pid may be given to another process: that one, and what it
// starts, are not the application; nor are the children the parent left, adopted by init.
TEST(ParentRuleTest, AProcessThatTookTheParentsPidIsNotTheParent) {
  const Application parent{{120, 120}};
  const Table afterwards({
      {1, 0, 1, 1, 0, {"/sbin/init"}, ""},
      {120, 1, 120, 120, 0, {"paplay", "a.wav"}, "", 9000},
      {121, 120, 120, 120, 0, {"pw-play", "b.wav"}, "", 9001},
      {122, 1, 120, 110, 0, {"pw-play", "c.wav"}, "", 122},
  });
  EXPECT_FALSE(belongsToApplication(120, parent, afterwards));
  EXPECT_FALSE(belongsToApplication(121, parent, afterwards));
  EXPECT_FALSE(belongsToApplication(122, parent, afterwards));
  // While it lives, it is.
  EXPECT_TRUE(belongsToApplication(122, parent, desktop));
}

// Pids reused while walking could make a cycle, or a parent younger than its child; the walk
// still ends, and finds no application above.
TEST(ParentRuleTest, ACycleOfParentsEnds) {
  const Application root{{5, 5}};
  const Table cycle({{40, 41, 5, 5, 0, {}, "", 50}, {41, 40, 5, 5, 0, {}, "", 50}});
  EXPECT_FALSE(belongsToApplication(40, root, cycle));
  const Table ownParent({{40, 40, 5, 5, 0, {}, ""}});
  EXPECT_FALSE(belongsToApplication(40, root, ownParent));
  const Table youngerParent({{5, 1, 5, 5, 0, {}, "", 5}, {40, 5, 5, 5, 0, {}, "", 4}});
  EXPECT_FALSE(belongsToApplication(40, root, youngerParent));
}

}  // namespace
}  // namespace sysaudio::pipewire
