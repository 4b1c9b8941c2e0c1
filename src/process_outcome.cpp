#include "process_outcome.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "status.h"

namespace sysaudio {

namespace {

class ProcessOutcome {
 public:
  constexpr ProcessOutcome() = default;

  void ready() {
    std::unique_lock hold(lock_);
    if (phase_ != Phase::starting) {
      return;
    }
    if (stopWhileStarting_) {
      endWithErrorLine(hold, *stopWhileStarting_);
    }
    phase_ = Phase::ready;
    writeStatusLine("ready\n");
  }

  [[noreturn]] void fail(std::string_view message) {
    std::unique_lock hold(lock_);
    endWithErrorLine(hold, message);
  }

  void stopped(std::string_view description) {
    std::unique_lock hold(lock_);
    if (phase_ == Phase::starting) {
      if (!stopWhileStarting_) {
        stopWhileStarting_.emplace(description);
      }
      return;
    }
    endWithErrorLine(hold, "capture stopped: " + std::string(description));
  }

  [[noreturn]] void readerGone() {
    std::unique_lock hold(lock_);
    claimEnd(hold);
    hold.unlock();
    std::exit(0);
  }

 private:
  enum class Phase { starting, ready, ending };

  // Exiting from two threads at once would run the process's exit handlers twice together, and
  // the status could belong to the other end than the line; so only the first end goes on.
  void claimEnd(std::unique_lock<std::mutex>& hold) {
    if (phase_ == Phase::ending) {
      hold.unlock();
      waitForTheEnd();
    }
    phase_ = Phase::ending;
  }

  [[noreturn]] void endWithErrorLine(std::unique_lock<std::mutex>& hold, std::string_view message) {
    claimEnd(hold);
    std::string line = "error: ";
    line.append(message);
    line.push_back('\n');
    writeStatusLine(line);
    hold.unlock();
    std::exit(1);
  }

  // A plain wait, which any thread may make: the main loop's own park belongs to the main thread.
  [[noreturn]] static void waitForTheEnd() {
    for (;;) {
      pause();
    }
  }

  std::mutex lock_;
  Phase phase_ = Phase::starting;
  std::optional<std::string> stopWhileStarting_;
};

// One per process, as the process's end is.
constinit ProcessOutcome outcome;

}  // namespace

void reportReady() {
  outcome.ready();
}

void fail(std::string_view message) {
  outcome.fail(message);
}

void reportStop(std::string_view description) {
  outcome.stopped(description);
}

void endForGoneReader() {
  outcome.readerGone();
}

}  // namespace sysaudio
