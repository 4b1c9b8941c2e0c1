// Whose audio is the application's, with parents written the way people write them: a Python or
// Node program that starts sysaudio directly, through a shell, through timeout or through a
// launcher script, and plays through a child, a grandchild, a child in a session of its own or a
// double-forked daemon; an interactive shell with job control whose other jobs stay in; and the
// processes that only claim to be the application's: a PulseAudio player in a pid namespace of
// its own whose pid there is the parent's or sysaudio's, a player that took the pid of a parent
// that was killed, and a player that names the parent's pid in its properties.
//
// Each case plays a 440 Hz tone as the application and, where it says so, a tone of another
// frequency as someone else, and measures both in the captured stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end.h"

namespace sysaudio::test {
namespace {

using namespace std::chrono_literals;

const std::string binary = SYSAUDIO_BINARY;

// 1 % of a 0.5 tone: a stream that is left out shows no more than the leakage of the others.
constexpr double absent = 0.005;

// The level of a tone of frequency in the blocks where it sounds clearly (over 0.25), and in
// how many blocks it does.
struct Heard {
  double level = 0;
  std::size_t blocks = 0;
};

Heard heard(const std::vector<float>& samples, double frequency) {
  const std::vector<double> amplitudes = blockAmplitudes(samples, defaultRate, frequency);
  const std::vector<std::size_t> blocks = innerBlocksAbove(amplitudes, 0.25);
  return {median(amplitudes, blocks), blocks.size()};
}

// The strongest the tone of frequency is among the blocks where the tone of reference sounds.
double strongestBeside(const std::vector<float>& samples, double frequency, double reference) {
  const std::vector<std::size_t> blocks =
      innerBlocksAbove(blockAmplitudes(samples, defaultRate, reference), 0.25);
  const std::vector<double> amplitudes = blockAmplitudes(samples, defaultRate, frequency);
  double strongest = 0;
  for (const std::size_t block : blocks) {
    strongest = std::max(strongest, amplitudes[block]);
  }
  return strongest;
}

// The tone came through whole at 0.5, in at least minimum blocks of 0.1 s.
void expectCaptured(const std::vector<float>& samples, double frequency, const std::string& whose,
                    std::size_t minimum = 8) {
  const Heard tone = heard(samples, frequency);
  std::cout << whose << " " << frequency << " Hz: captured at " << tone.level << " in "
            << tone.blocks << " blocks\n";
  ASSERT_GE(tone.blocks, minimum) << whose << " " << frequency << " Hz did not come through";
  EXPECT_NEAR(tone.level, 0.5, 0.025) << whose;
}

// A command that runs in a pid namespace of its own, as pid 1 there, with its own /proc. A user
// namespace is asked for only where it is needed, without root: the kernel refuses one to a
// process in a chroot, as the tests run in the fresh-machine check, and there they run as root.
std::vector<std::string> inPidNamespace(std::vector<std::string> command) {
  std::vector<std::string> argv = {"unshare"};
  if (getuid() != 0) {
    argv.insert(argv.end(), {"--user", "--map-root-user"});
  }
  argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc"});
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Waits until the file holds text.
testing::AssertionResult fileHolds(const std::string& path, const std::string& text,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  std::string contents;
  while ((contents = fileContents(path)).find(text) == std::string::npos) {
    if (SteadyClock::now() >= deadline) {
      return testing::AssertionFailure()
             << path << " holds " << printable(contents) << ", not " << printable(text);
    }
    std::this_thread::sleep_for(50ms);
  }
  return testing::AssertionSuccess();
}

// Waits until the file of samples has grown by count samples.
void waitForMoreSamples(const std::string& path, std::size_t count) {
  const std::size_t from = fileContents(path).size();
  const auto deadline = SteadyClock::now() + soundTimeout;
  while (fileContents(path).size() < from + count * sizeof(float) &&
         SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
}

// A parent program, its language's interpreter and source: it starts sysaudio, which inherits
// its standard output and standard error (the test's pipes) and its standard input; waits for a
// line on standard input, which the test writes once sysaudio is ready; then starts its player
// of the tone, whose output goes to the log; and lives on until the test ends it. Its arguments
// are sysaudio, the tone's file and the log.
struct ParentCase {
  const char* name;
  std::vector<std::string> interpreter;
  std::string source;
  // Whether the player's tone is left out; otherwise it is captured.
  bool leftOut = true;
};

void PrintTo(const ParentCase& parent, std::ostream* out) {
  *out << parent.name;
}

// A Python parent: how it starts sysaudio, and the statements that start the player (the file
// player_log is open for its output), after what setup needs.
ParentCase python(const char* name, const std::string& startSysaudio, const std::string& play,
                  bool leftOut = true, const std::string& setup = "") {
  return {name,
          {"python3", "-c"},
          "import ctypes, os, shlex, subprocess, sys, time\n"
          "binary, tone, log = sys.argv[1:4]\n" +
              setup + "sysaudio = " + startSysaudio +
              "\n"
              "sys.stdin.readline()\n"
              "player_log = open(log, 'wb')\n" +
              play +
              "\n"
              "time.sleep(3600)\n",
          leftOut};
}

const std::string playChild =
    "subprocess.Popen(['pw-play', tone], stdout=player_log, stderr=player_log)";

// The middle process sets up a session of its own and leaves at once; the player it started is
// adopted by the nearest subreaper above it, or init.
const std::string playDoubleForked =
    "if os.fork() == 0:\n"
    "    os.setsid()\n"
    "    if os.fork() == 0:\n"
    "        os.dup2(player_log.fileno(), 1)\n"
    "        os.dup2(player_log.fileno(), 2)\n"
    "        os.execvp('pw-play', ['pw-play', tone])\n"
    "    os._exit(0)\n"
    "os.wait()";

class ParentTest : public EndToEndTest {};

class RealParentTest : public EndToEndTest, public testing::WithParamInterface<ParentCase> {};

TEST_P(RealParentTest, LeavesOutTheApplicationsOwnAudio) {
  const ParentCase& parentCase = GetParam();
  const std::string parentTone = toneFile("parent-440", {440, 0.5, 0.5, 12});
  const std::string otherTone = toneFile("other-1000", {1000, 0.5, 0.5, 1.5});
  const std::string playerLog = session.directory() + "/parent-player.log";
  std::vector<std::string> argv = parentCase.interpreter;
  argv.insert(argv.end(), {parentCase.source, binary, parentTone, playerLog});
  ProcessOptions options = client();
  options.stdinPipe = true;
  Process parent(argv, options);
  ASSERT_TRUE(becameReady(parent));
  parent.writeStdin("\n");
  ASSERT_TRUE(session.waitForPlayback(parentTone, soundTimeout)) << fileContents(playerLog);

  Process other({"pw-play", otherTone}, otherApplication());
  ASSERT_TRUE(endedWell(other));
  ASSERT_TRUE(moreOutput(parent, defaultRate * 3 / 10));
  // The parent's tone still plays, so it played all through the other one.
  ASSERT_TRUE(session.waitForPlayback(parentTone, 0ms)) << fileContents(playerLog);
  const ProcessOutput output = parent.snapshot();

  const std::vector<float> samples = samplesOf(output.out);
  expectCaptured(samples, 1000, "the other application's");
  if (parentCase.leftOut) {
    const double parent440 = strongestBeside(samples, 440, 1000);
    std::cout << "the application's 440 Hz: " << parent440 << " at most\n";
    EXPECT_LT(parent440, absent) << "the application's 440 Hz came through";
  } else {
    expectCaptured(samples, 440, "the player's, no longer the application's,");
  }
  EXPECT_EQ(output.err, "ready\n");
}

INSTANTIATE_TEST_SUITE_P(
    Parents, RealParentTest,
    testing::Values(
        python("DirectChild", "subprocess.Popen([binary])", playChild),
        // The shell does not exec its player, which so is a grandchild of the parent.
        python("Grandchild", "subprocess.Popen([binary])",
               "subprocess.Popen(['sh', '-c', 'pw-play \"$0\"; :', tone], stdout=player_log, "
               "stderr=player_log)"),
        python("NewSessionChild", "subprocess.Popen([binary])",
               "subprocess.Popen(['pw-play', tone], stdout=player_log, stderr=player_log, "
               "start_new_session=True)"),
        // Through the PulseAudio server, whose clients' pids only they themselves report.
        python("NewSessionPulseAudioChild", "subprocess.Popen([binary])",
               "subprocess.Popen(['paplay', tone], stdout=player_log, stderr=player_log, "
               "start_new_session=True)"),
        ParentCase{"NodeDetachedChild",
                   {"node", "-e"},
                   "const { spawn } = require('child_process');\n"
                   "const fs = require('fs');\n"
                   "const [binary, tone, log] = process.argv.slice(1);\n"
                   "spawn(binary, [], { stdio: 'inherit' });\n"
                   "process.stdin.once('data', () => {\n"
                   "  const out = fs.openSync(log, 'w');\n"
                   "  spawn('pw-play', [tone], { detached: true, stdio: ['ignore', out, out] });\n"
                   "});\n"
                   "setInterval(() => {}, 1 << 30);\n"},
        // sh -c is sysaudio's parent, the Python program the shell's.
        python("ShellParent", "subprocess.Popen(shlex.quote(binary), shell=True)", playChild),
        // timeout puts itself in a process group of its own.
        python("TimeoutParent", "subprocess.Popen(['timeout', '3600', binary])", playChild),
        // A launcher as applications ship them, which does not exec what it starts.
        python("LauncherScriptParent", "subprocess.Popen([launcher, binary])", playChild, true,
               "launcher = os.path.join(os.path.dirname(log), 'launch-sysaudio')\n"
               "with open(launcher, 'w') as script:\n"
               "    script.write('#!/bin/sh\\n\"$@\"\\nexit $?\\n')\n"
               "os.chmod(launcher, 0o755)\n"),
        // A daemon that leaves the tree is someone else's, unless the parent adopts it.
        python("DoubleForkedDaemon", "subprocess.Popen([binary])", playDoubleForked, false),
        python("DoubleForkedDaemonOfASubreaper", "subprocess.Popen([binary])", playDoubleForked,
               true,
               "PR_SET_CHILD_SUBREAPER = 36\n"
               "ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)\n"),
        // The parent is pid 1 of a pid namespace, as the one program of a container is.
        ParentCase{"PidOneParentNewSessionChild", inPidNamespace({"python3", "-c"}),
                   python("", "subprocess.Popen([binary])",
                          "subprocess.Popen(['pw-play', tone], stdout=player_log, "
                          "stderr=player_log, start_new_session=True)")
                       .source}),
    [](const auto& info) { return std::string(info.param.name); });

// A terminal: an interactive shell with job control on a pseudo-terminal. An application started
// there as a job starts sysaudio (into files, since a terminal would not carry its samples
// unchanged) and plays through a child in a session of its own: left out. What the user then
// plays as another job of the same shell is captured.
TEST_F(ParentTest, AnApplicationsPlayerIsLeftOutAndTheShellsOtherJobIsCaptured) {
  const std::string parentTone = toneFile("parent-440", {440, 0.5, 0.5, 12});
  const std::string jobTone = toneFile("job-1000", {1000, 0.5, 0.5, 1.5});
  const std::string samplesFile = session.directory() + "/samples.f32";
  const std::string statusFile = session.directory() + "/status.txt";
  const std::string playerLog = session.directory() + "/parent-player.log";
  const std::string application = session.directory() + "/application.py";
  std::ofstream(application) << "import subprocess, sys, time\n"
                                "binary, samples, status, tone, log = sys.argv[1:6]\n"
                                "subprocess.Popen([binary], stdout=open(samples, 'wb'), "
                                "stderr=open(status, 'wb'))\n"
                                "while open(status).read() != 'ready\\n':\n"
                                "    time.sleep(0.05)\n"
                                "subprocess.Popen(['pw-play', tone], stdout=open(log, 'wb'), "
                                "stderr=subprocess.STDOUT, start_new_session=True)\n"
                                "time.sleep(3600)\n";
  ProcessOptions options = client();
  options.stdinPipe = true;
  Process shell({"script", "-qfec", "bash --norc --noprofile -i", "/dev/null"}, options);
  shell.writeStdin("python3 '" + application + "' '" + binary + "' '" + samplesFile + "' '" +
                   statusFile + "' '" + parentTone + "' '" + playerLog + "' &\n");
  ASSERT_TRUE(fileHolds(statusFile, "ready\n", readyTimeout)) << printable(shell.snapshot().out);
  ASSERT_TRUE(session.waitForPlayback(parentTone, soundTimeout)) << fileContents(playerLog);
  shell.writeStdin("pw-play '" + jobTone + "'; echo player ended: $?\n");
  ASSERT_TRUE(shell.waitUntil(
      [](const ProcessOutput& output) {
        return output.out.find("player ended: 0") != std::string::npos;
      },
      playerTimeout))
      << printable(shell.snapshot().out);
  waitForMoreSamples(samplesFile, defaultRate * 3 / 10);
  ASSERT_TRUE(session.waitForPlayback(parentTone, 0ms)) << fileContents(playerLog);
  shell.writeStdin("kill %1; exit\n");

  const std::vector<float> samples = samplesOf(fileContents(samplesFile));
  expectCaptured(samples, 1000, "the shell's other job's");
  const double parent440 = strongestBeside(samples, 440, 1000);
  std::cout << "the application's 440 Hz: " << parent440 << " at most\n";
  EXPECT_LT(parent440, absent) << "the application's 440 Hz came through";
  EXPECT_EQ(fileContents(statusFile), "ready\n");
}

// A PulseAudio player in a pid namespace of its own, no descendant of the parent, whose pid in
// that namespace is the number of the parent or of sysaudio: it reports that number as its own,
// and is captured all the same.
struct CollisionCase {
  const char* name;
  bool withSysaudio;  // the number is sysaudio's; otherwise the parent's (the test's)
};

void PrintTo(const CollisionCase& collision, std::ostream* out) {
  *out << collision.name;
}

class PidNamespaceCollisionTest : public EndToEndTest,
                                  public testing::WithParamInterface<CollisionCase> {};

TEST_P(PidNamespaceCollisionTest, APlayerWhosePidThereIsOursIsCaptured) {
  const std::string tone = toneFile("other-1000", {1000, 0.5, 0.5, 3, 0.3});
  const std::string pidFile = session.directory() + "/player.pid";
  Process sysaudio({binary}, client());
  ASSERT_TRUE(becameReady(sysaudio));
  const pid_t wanted = GetParam().withSysaudio ? sysaudio.pid() : getpid();
  // The shell is pid 1 of the namespace; the next pid it gives out is the wanted one, and it
  // starts nothing else before the player.
  Process player(inPidNamespace({"sh", "-c",
                                 R"(echo $(($0 - 1)) >/proc/sys/kernel/ns_last_pid || exit 1; )"
                                 R"(paplay "$1" & echo $! >"$2"; wait $!)",
                                 std::to_string(wanted), tone, pidFile}),
                 otherApplication());
  ASSERT_TRUE(endedWell(player)) << printable(player.snapshot().err);
  ASSERT_EQ(fileContents(pidFile), std::to_string(wanted) + "\n")
      << "the player did not get the pid it was to share";
  ASSERT_TRUE(moreOutput(sysaudio, defaultRate / 4));
  const ProcessOutput output = stopped(sysaudio);

  expectCaptured(samplesOf(output.out), 1000, "the namespaced player's", 20);
  EXPECT_EQ(output.err, "ready\n");
}

INSTANTIATE_TEST_SUITE_P(Collisions, PidNamespaceCollisionTest,
                         testing::Values(CollisionCase{"ParentsPid", false},
                                         CollisionCase{"SysaudiosPid", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parent is killed while sysaudio, its standard output a file, runs on; then players get the
// dead parent's pid, first a PipeWire one and then a PulseAudio one. They are not the parent, and
// are captured. It all runs in a pid namespace, where the test alone hands out pids: the shell
// that is pid 1 there starts the parent, adopts sysaudio and starts the players.
TEST_F(ParentTest, PlayersThatReuseADeadParentsPidAreCaptured) {
  const std::string native = toneFile("native-700", {700, 0.5, 0.5, 3, 0.3});
  const std::string pulse = toneFile("pulse-1300", {1300, 0.5, 0.5, 3, 0.3});
  const std::string directory = session.directory();
  const std::string samplesFile = directory + "/samples.f32";
  const std::string script =
      R"(python3 -c 'import subprocess, sys, time
subprocess.Popen([sys.argv[1]], stdout=open(sys.argv[2] + "/samples.f32", "wb"),
                 stderr=open(sys.argv[2] + "/status.txt", "wb"))
time.sleep(3600)' "$0" "$1" &
parent=$!
echo $parent >"$1/parent.pid"
read -r _
kill -KILL $parent
wait $parent
echo $((parent - 1)) >/proc/sys/kernel/ns_last_pid
pw-play "$2" >>"$1/players.log" 2>&1 & echo $! >"$1/native.pid"; wait $!
echo $((parent - 1)) >/proc/sys/kernel/ns_last_pid
paplay "$3" >>"$1/players.log" 2>&1 & echo $! >"$1/pulse.pid"; wait $!
echo played >"$1/played"
exec sleep 3600)";
  ProcessOptions options = client();
  options.stdinPipe = true;
  Process namespaceInit(inPidNamespace({"sh", "-c", script, binary, directory, native, pulse}),
                        options);
  ASSERT_TRUE(fileHolds(directory + "/status.txt", "ready\n", readyTimeout))
      << printable(namespaceInit.snapshot().err);
  namespaceInit.writeStdin("\n");
  ASSERT_TRUE(fileHolds(directory + "/played", "played", 2 * playerTimeout))
      << fileContents(directory + "/players.log") << printable(namespaceInit.snapshot().err);
  const std::string parentPid = fileContents(directory + "/parent.pid");
  ASSERT_EQ(fileContents(directory + "/native.pid"), parentPid);
  ASSERT_EQ(fileContents(directory + "/pulse.pid"), parentPid);
  waitForMoreSamples(samplesFile, defaultRate / 4);

  const std::vector<float> samples = samplesOf(fileContents(samplesFile));
  expectCaptured(samples, 700, "the PipeWire player's", 20);
  expectCaptured(samples, 1300, "the PulseAudio player's", 20);
  EXPECT_EQ(fileContents(directory + "/status.txt"), "ready\n");
}

// A PulseAudio player, no descendant of the parent, that names the parent's pid as its own
// through PULSE_PROP. The pid alone does not make it the parent's: its executable is not the
// parent's. A player that also names the parent's executable cannot be told from one of the
// parent's own, and is left out; that is where checking a claim ends.
struct ClaimCase {
  const char* name;
  bool claimsTheExecutable;
};

void PrintTo(const ClaimCase& claim, std::ostream* out) {
  *out << claim.name;
}

class ClaimedPidTest : public EndToEndTest, public testing::WithParamInterface<ClaimCase> {};

std::string executableName() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return path.substr(path.rfind('/') + 1);
}

TEST_P(ClaimedPidTest, APlayerClaimingTheParentsPid) {
  const std::string tone = toneFile("other-1000", {1000, 0.5, 0.5, 3, 0.3});
  Process sysaudio({binary}, client());
  ASSERT_TRUE(becameReady(sysaudio));
  std::string claim = "application.process.id=" + std::to_string(getpid());
  if (GetParam().claimsTheExecutable) {
    claim += " application.process.binary=" + executableName();
  }
  ProcessOptions options = otherApplication();
  options.environment->push_back("PULSE_PROP=" + claim);
  Process player({"paplay", tone}, options);
  ASSERT_TRUE(endedWell(player));
  ASSERT_TRUE(moreOutput(sysaudio, defaultRate / 4));
  const ProcessOutput output = stopped(sysaudio);

  const std::vector<float> samples = samplesOf(output.out);
  if (GetParam().claimsTheExecutable) {
    const Heard tone1000 = heard(samples, 1000);
    std::cout << "the claiming player's 1000 Hz: " << tone1000.level << " in " << tone1000.blocks
              << " blocks\n";
    EXPECT_EQ(tone1000.blocks, 0u) << "a claim of the parent's pid and executable was not taken";
  } else {
    expectCaptured(samples, 1000, "the claiming player's", 20);
  }
  EXPECT_EQ(output.err, "ready\n");
}

INSTANTIATE_TEST_SUITE_P(Claims, ClaimedPidTest,
                         testing::Values(ClaimCase{"PidAlone", false},
                                         ClaimCase{"PidAndExecutable", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sysaudio::test
