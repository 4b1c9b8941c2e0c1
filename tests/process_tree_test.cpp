#include "platform/pipewire/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sysaudio::pipewire {
namespace {

// A child that starts a grandchild, both waiting until the test ends them.
class ProcessFamily {
 public:
  ProcessFamily() {
    int fds[2];
    if (pipe(fds) != 0) {
      throw std::runtime_error("pipe");
    }
    child_ = fork();
    if (child_ == 0) {
      close(fds[0]);
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        pause();
        _exit(0);
      }
      (void)!write(fds[1], &grandchild, sizeof grandchild);
      pause();
      _exit(0);
    }
    close(fds[1]);
    (void)!read(fds[0], &grandchild_, sizeof grandchild_);
    close(fds[0]);
  }
  ~ProcessFamily() {
    kill(grandchild_, SIGKILL);
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }

  pid_t child() const { return child_; }
  pid_t grandchild() const { return grandchild_; }

 private:
  pid_t child_ = -1;
  pid_t grandchild_ = -1;
};

// The application as the rule finds it over the real /proc, rooted at root.
Application applicationAt(pid_t root) {
  const std::optional<ProcessStatus> status = RunningProcessTable().status(root);
  if (!status) {
    throw std::runtime_error("no process " + std::to_string(root));
  }
  return {{root, status->startTime}};
}

TEST(ProcessTreeTest, AProcessBelongsToTheTreesOfItsAncestorsOnly) {
  const ProcessFamily family;
  const ProcessFamily other;
  const pid_t self = getpid();
  struct Case {
    const char* name;
    pid_t process;
    pid_t root;
    bool belongs;
  };
  const std::vector<Case> cases = {
      {"itself", family.child(), family.child(), true},
      {"a grandchild of the root", family.grandchild(), self, true},
      {"the root's parent", self, family.child(), false},
      {"a sibling's tree", family.grandchild(), other.child(), false},
      {"a process that does not exist", 0x3ffffff0, self, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(belongsToRunningApplication(c.process, applicationAt(c.root)), c.belongs) << c.name;
  }
  // The same pid, a process started at another time: one that took the pid of the root.
  EXPECT_FALSE(belongsToRunningApplication(
      family.grandchild(), {{family.child(), applicationAt(family.child()).root.startTime + 1}}));
}

TEST(ProcessTreeTest, TheTableReadsWhatTheKernelSaysOfAProcess) {
  const std::uint64_t before = ticksSinceBoot();
  const ProcessFamily family;
  const RunningProcessTable table;
  const std::optional<ProcessStatus> status = table.status(family.grandchild());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->parent, family.child());
  EXPECT_EQ(status->group, getpgrp());
  EXPECT_EQ(status->session, getsid(0));
  EXPECT_FALSE(status->kernelThread);
  // Start times and the clock a stream is seen by count alike.
  EXPECT_GE(status->startTime, before);
  EXPECT_LE(status->startTime, ticksSinceBoot());

  const std::vector<std::string> commandLine = table.commandLine(getpid());
  ASSERT_FALSE(commandLine.empty());
  EXPECT_TRUE(commandLine.front().ends_with("process_tree_test")) << commandLine.front();
  EXPECT_TRUE(table.commandLine(0x3ffffff0).empty());
  EXPECT_FALSE(table.status(0x3ffffff0).has_value());

  const std::optional<ClaimedProcess> claimed = claimedProcess(getpid());
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->executable, "process_tree_test");
  EXPECT_EQ(claimed->name, "process_tree_te");
  EXPECT_EQ(claimed->startTime, table.status(getpid())->startTime);
  EXPECT_FALSE(claimedProcess(0x3ffffff0).has_value());
}

// Only this process's own parent has an application: once the parent has gone, its pid may
// name another process.
TEST(ProcessTreeTest, TheApplicationOfTheParentOnly) {
  const ProcessFamily family;
  EXPECT_FALSE(applicationOfParent(family.child()).has_value());
  const std::optional<Application> application = applicationOfParent(getppid());
  ASSERT_TRUE(application.has_value());
  EXPECT_TRUE(belongsToRunningApplication(family.grandchild(), *application));
}

}  // namespace
}  // namespace sysaudio::pipewire
