#include "platform/screencapturekit/application_ancestry.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace sysaudio::screencapturekit {
namespace {

ParentLookup lookupIn(const std::map<pid_t, pid_t>& table) {
  return [&table](pid_t process) -> std::optional<pid_t> {
    const auto found = table.find(process);
    if (found == table.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

// A process table as macOS would show it: pid -> parent. [app] marks what the capture service
// lists as an application.
//
//   1 launchd
//   ├─ 300 Terminal [app]
//   │  └─ 301 login
//   │     └─ 302 zsh
//   │        ├─ 303 a command-line tool
//   │        └─ 700 an app's binary run from the shell [app]
//   │           └─ 701 its helper
//   ├─ 400 an Electron app [app]
//   │  └─ 401 its helper process
//   │     └─ 402 node, started by the helper
//   ├─ 500 an app [app]
//   │  └─ 501 sh -c, wrapping the command
//   └─ 800 a daemon
//      └─ 801 its child
//
//   902, whose parent 901 cannot be looked up (gone, or not readable)
const std::map<pid_t, pid_t> machine = {
    {1, 0},     {300, 1},   {301, 300}, {302, 301}, {303, 302}, {700, 302}, {701, 700}, {400, 1},
    {401, 400}, {402, 401}, {500, 1},   {501, 500}, {800, 1},   {801, 800}, {902, 901},
};
const std::unordered_set<pid_t> listed = {300, 400, 500, 700};

TEST(ApplicationAncestryTest, TheNearestListedAncestorOfTheParentIsLeftOut) {
  struct Case {
    const char* name;
    pid_t parent;
    std::optional<pid_t> leftOut;
  };
  const Case cases[] = {
      {"the parent is a listed application", 400, 400},
      {"an app's helper process", 401, 400},
      {"node started by an app's helper", 402, 400},
      {"a shell wrapper between the app and sysaudio", 501, 500},
      {"a command-line tool in Terminal, under login and the shell", 303, 300},
      {"the shell itself in Terminal", 302, 300},
      {"an app run from Terminal's shell, not Terminal", 701, 700},
      {"no listed ancestor", 801, std::nullopt},
      {"the parent is launchd", 1, std::nullopt},
      {"the parent is pid 0", 0, std::nullopt},
      {"the parent cannot be looked up", 999, std::nullopt},
      {"an ancestor cannot be looked up", 902, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearestListedAncestor(c.parent, listed, lookupIn(machine)), c.leftOut) << c.name;
  }
}

TEST(ApplicationAncestryTest, AListedParentIsTakenWithoutLookingItUp) {
  // The process table no longer has it (or never could read it): the service's list decides.
  const std::map<pid_t, pid_t> empty;
  EXPECT_EQ(nearestListedAncestor(42, {42}, lookupIn(empty)), 42);
}

TEST(ApplicationAncestryTest, LaunchdIsNeverTakenForTheApplication) {
  EXPECT_EQ(nearestListedAncestor(801, {1}, lookupIn(machine)), std::nullopt);
}

TEST(ApplicationAncestryTest, ALoopInTheTableEndsTheWalkWithoutAResult) {
  const std::map<pid_t, pid_t> looped = {{10, 11}, {11, 12}, {12, 10}, {20, 20}};
  EXPECT_EQ(nearestListedAncestor(10, {99}, lookupIn(looped)), std::nullopt);
  EXPECT_EQ(nearestListedAncestor(20, {99}, lookupIn(looped)), std::nullopt);
  // A listed process on the loop is still found.
  EXPECT_EQ(nearestListedAncestor(10, {12}, lookupIn(looped)), 12);
}

TEST(ApplicationAncestryTest, ADeepAncestryIsWalkedToTheApplication) {
  // Nested shells, interpreters and helpers: far deeper than a real one.
  std::map<pid_t, pid_t> deep = {{1000, 1}};
  for (pid_t process = 1001; process <= 1100; ++process) {
    deep[process] = process - 1;
  }
  EXPECT_EQ(nearestListedAncestor(1100, {1000}, lookupIn(deep)), 1000);
}

}  // namespace
}  // namespace sysaudio::screencapturekit
