// Runs a program, or a function of the test in a forked copy of the test process, as a child the
// way a parent of sysaudio does: its standard output and standard error are read continuously in
// the background, with the time each piece arrived, while the test does other things; the test
// can close its end of standard output, signal the process and wait for its exit status.
// runInChild and runProgram do the same for a child the test only waits for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace sysaudio::test {

using SteadyClock = std::chrono::steady_clock;

// How a child ended, from a wait status as waitpid reports it. Compared and printed by meaning,
// so that a failed expectation reads "killed by signal 13 (Broken pipe)".
struct ExitStatus {
  int raw = 0;

  static ExitStatus exitedWith(int code);
  static ExitStatus killedBy(int signalNumber);

  bool exited() const;
  int code() const;    // -1 unless exited
  int signal() const;  // 0 unless ended by a signal
  std::string describe() const;

  friend bool operator==(const ExitStatus& a, const ExitStatus& b) {
    return a.exited() == b.exited() && a.code() == b.code() && a.signal() == b.signal();
  }
};

std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// What the child's broken-pipe signal does when it writes to a pipe nobody reads.
enum class BrokenPipe { defaultAction, ignored };

// What the child finds as its standard output or standard error.
enum class StreamTarget {
  pipe,               // a pipe the test reads
  pipeWithoutReader,  // a pipe whose reading end was closed before the child started: every
                      // write to it fails with EPIPE
  unwritable,         // /dev/full (read-only /dev/null where there is none): every write fails
  closed,             // no open descriptor at all, so that the first file the child opens takes it
  stdoutPipe,         // the same pipe as standard output (standard error only)
};

struct ProcessOptions {
  // The child's whole environment as NAME=value; no value means this process's environment.
  // Programs only: a function runs with the test process's environment.
  std::optional<std::vector<std::string>> environment;
  BrokenPipe brokenPipe = BrokenPipe::defaultAction;
  // Runs the program under an intermediate process that ends at once, so that the program is
  // no descendant of the test process: to a program that leaves out the audio of its parent's
  // descendants it is an unrelated process, as another application would be. Programs only.
  bool detached = false;
  // false: the child stays in the test process's process group, as an application's helper
  // stays in the application's, instead of leading a group of its own. Not with detached.
  bool ownProcessGroup = true;
  // Standard input is a pipe the test writes with writeStdin; otherwise it is /dev/null.
  bool stdinPipe = false;
  StreamTarget stdoutTarget = StreamTarget::pipe;
  StreamTarget stderrTarget = StreamTarget::pipe;
};

// One read from a stream: when it returned, and the stream's total size after it.
struct Arrival {
  SteadyClock::time_point at;
  std::size_t total = 0;
};

// Everything read from the child so far.
struct ProcessOutput {
  std::string out;
  std::string err;
  std::vector<Arrival> outArrivals;
  std::vector<Arrival> errArrivals;
  // Set once the process has ended; stays empty for a detached process whose intermediate was
  // killed before it could report the program's status.
  std::optional<ExitStatus> status;
  bool ended = false;
  SteadyClock::time_point endedAt;
  bool outClosed = false;  // the test closed its end of standard output
};

// The exit code of a child whose function returned instead of ending the process.
inline constexpr int bodyReturnedExitCode = 111;

class Process {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with the given arguments.
  explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
  // Runs body in a forked copy of this process, which ends with bodyReturnedExitCode if body
  // returns. Only while this process runs no other thread that matters to body.
  explicit Process(const std::function<void()>& body, ProcessOptions options = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child's whole process group (or the child alone, when it has no group of its
  // own), reaps what is its own and stops reading.
  ~Process();

  pid_t pid() const { return pid_; }
  SteadyClock::time_point startedAt() const { return startedAt_; }

  ProcessOutput snapshot() const;
  // Waits until condition holds for what was read so far; false if it did not within timeout.
  // The condition runs under the reader's lock: it must be quick and must not call back here.
  bool waitUntil(const std::function<bool(const ProcessOutput&)>& condition,
                 std::chrono::milliseconds timeout) const;
  // The exit status once the process has ended, or nothing if it did not within timeout.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) const;
  bool hasEnded() const;

  // Closes the test's end of standard output; what was not read yet is lost, and the child's
  // next write finds no reader.
  void closeStdout();
  // Stops reading standard output, as a reader that is busy elsewhere does: once the pipe is
  // full, the child's writes block. Nothing is lost; resumeStdout takes up the reading again.
  void pauseStdout();
  void resumeStdout();
  // A child that has closed its standard input loses the bytes; the test process goes on.
  void writeStdin(const std::string& bytes);
  void signal(int signalNumber) const;

 private:
  Process(const std::vector<std::string>* argv, const std::function<void()>* body,
          ProcessOptions options);
  void spawn(const std::vector<std::string>* argv, const std::function<void()>* body);
  void readLoop();
  bool readAvailable(int& fd, std::string& stream, std::vector<Arrival>& arrivals);
  void collectExit();
  void wake() const;
  void killGroup() const;

  const ProcessOptions options_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
  SteadyClock::time_point startedAt_;

  // Owned by the reader thread once it runs.
  int outRead_ = -1;
  int errRead_ = -1;
  // Readable once the child has ended: the platform's process watch, or the pipe that a
  // detached program's status comes through.
  int exitWatch_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int stdinWrite_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ProcessOutput output_;
  bool closeOutRequested_ = false;
  bool outPaused_ = false;
  bool stopRequested_ = false;
  std::thread reader_;
};

// What a child the test only waited for wrote, and how it ended.
struct ChildResult {
  ExitStatus status;
  std::string out;
  std::string err;

  bool bodyReturned() const { return status == ExitStatus::exitedWith(bodyReturnedExitCode); }
};

// Runs the child to its end. One that has not ended within timeout is killed, and the test fails.
ChildResult runInChild(const std::function<void()>& body, const ProcessOptions& options = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
ChildResult runProgram(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The whole samples in bytes, a native-order float stream; a partial last sample, which a stream
// read while it is written may end with, is left out.
std::vector<float> samplesOf(const std::string& bytes);
std::string bytesOf(const std::vector<float>& samples);

// Bytes as a quoted C-style string, for failure messages about exact output.
std::string printable(const std::string& bytes);

// How the process ended, or that it has not, for failure messages.
std::string statusText(const ProcessOutput& output);

// This process's environment without the variables that point a client at an audio server, a
// session bus or a runtime directory, so that only what a test adds decides where clients go.
std::vector<std::string> environmentWithoutAudioSession();

}  // namespace sysaudio::test
