#include "platform/pipewire/stream_owner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sysaudio::pipewire {
namespace {

ProcessClaim claimOf(pid_t process) {
  return {process, "pacat", "3d1219c7"};
}

TEST(StreamOwnerTest, NativeClientsByTheCheckedPidOthersByAClaimThatHolds) {
  // Only the claims of pids 501 and 502 hold.
  const ClaimTest holds = [](const ProcessClaim& claim) {
    return claim.process == 501 || claim.process == 502;
  };
  struct Case {
    const char* name;
    ClientIdentity client;
    std::optional<ProcessClaim> streamClaim;
    bool checkedAreOurs;
    std::optional<pid_t> owner;
  };
  const std::vector<Case> cases = {
      {"a native client", {500, claimOf(500), false}, std::nullopt, true, 500},
      // pw-play inside `unshare --pid` reports itself as pid 1 of its namespace.
      {"a native client in another pid namespace",
       {500, claimOf(1), false},
       std::nullopt,
       true,
       500},
      {"a native client's stream naming another process",
       {500, claimOf(500), false},
       claimOf(501),
       true,
       500},
      {"a native client without a checked pid",
       {std::nullopt, claimOf(501), false},
       std::nullopt,
       true,
       501},
      {"a PulseAudio client", {77, claimOf(501), true}, std::nullopt, true, 501},
      {"a PulseAudio client's stream", {77, claimOf(501), true}, claimOf(502), true, 502},
      {"a PulseAudio client whose claim does not hold",
       {77, claimOf(600), true},
       std::nullopt,
       true,
       std::nullopt},
      // The stream's own claim is the one that counts, and it fails; the client's is not tried.
      {"a PulseAudio stream whose claim does not hold",
       {77, claimOf(501), true},
       claimOf(600),
       true,
       std::nullopt},
      {"a PulseAudio client that names no process",
       {77, std::nullopt, true},
       std::nullopt,
       true,
       std::nullopt},
      // sysaudio in a container, the server outside: checked pids mean nothing here.
      {"a native client seen from another pid namespace",
       {500, claimOf(502), false},
       std::nullopt,
       false,
       502},
      {"a native client seen from another pid namespace, its claim failing",
       {500, claimOf(3), false},
       std::nullopt,
       false,
       std::nullopt},
      {"a PulseAudio client seen from another pid namespace",
       {77, claimOf(501), true},
       std::nullopt,
       false,
       501},
      {"no client at all", {}, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamOwner(c.client, c.streamClaim, c.checkedAreOurs, holds), c.owner) << c.name;
  }
}

TEST(StreamOwnerTest, AClaimHoldsWhenTheProcessItNamesFitsIt) {
  const std::string machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const ProcessClaim paplay{4242, "pacat", machine};
  const ClaimedProcess running{1000, "pacat", "paplay"};
  constexpr std::uint64_t seen = 1500;
  struct Case {
    const char* name;
    ProcessClaim claim;
    std::optional<ClaimedProcess> found;
    std::string ownMachine;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"the process that plays", paplay, running, machine, true},
      {"started as the stream was seen", paplay, ClaimedProcess{seen, "pacat", "paplay"}, machine,
       true},
      // A pid of another namespace, or of a process gone.
      {"no such process here", paplay, std::nullopt, machine, false},
      // The pid was given to another process after the stream began.
      {"a process started after the stream", paplay, ClaimedProcess{seen + 1, "pacat", "paplay"},
       machine, false},
      // The parent, a shell, under a PulseAudio player's claim.
      {"a process of another executable", paplay, ClaimedProcess{1000, "dash", "sh"}, machine,
       false},
      {"a claim naming no executable", {4242, "", machine}, running, machine, false},
      {"a claim naming no executable, of a process without a name",
       {4242, "", machine},
       ClaimedProcess{1000, "", ""},
       machine,
       false},
      {"a claim from another machine", {4242, "pacat", "0badc0de"}, running, machine, false},
      {"a claim naming no machine", {4242, "pacat", ""}, running, machine, true},
      {"no machine id here", paplay, running, "", true},
      // Another user's process, or one that made itself undumpable: only its kernel name,
      // which is the name it was started by, cut to 15 bytes.
      {"an unreadable executable, by its name",
       {4242, "python3.11", machine},
       ClaimedProcess{1000, "", "python3.11"},
       machine,
       true},
      {"an unreadable executable, by its name cut short",
       {4242, "transcription-helper", machine},
       ClaimedProcess{1000, "", "transcription-h"},
       machine,
       true},
      {"an unreadable executable of another name", paplay, ClaimedProcess{1000, "", "electron"},
       machine, false},
      {"an unreadable executable without a name", paplay, ClaimedProcess{1000, "", ""}, machine,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claimHolds(c.claim, c.found, c.ownMachine, seen), c.holds) << c.name;
  }
}

TEST(StreamOwnerTest, CheckedPidsAreOursWhenOurOwnClientsIsOurPid) {
  EXPECT_TRUE(checkedProcessesAreOurs({4242, claimOf(4242), false}, 4242));
  // Inside a pid namespace the server sees this process under another number.
  EXPECT_FALSE(checkedProcessesAreOurs({98765, claimOf(2), false}, 2));
  EXPECT_FALSE(checkedProcessesAreOurs({std::nullopt, claimOf(2), false}, 2));
}

}  // namespace
}  // namespace sysaudio::pipewire
