/*
 * Redirects descriptor 1 for a test. StdoutCapture sends it to an unlinked temporary file read
 * back with pread. TimedStdout sends it to a pipe drained by a thread that timestamps whole
 * blocks. Both flush stdio before switching and restore the saved descriptor at the end.
 */
#include "stdout_capture.h"

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

#include "cadence.h"

namespace sysaudio::test {

StdoutCapture::StdoutCapture() {
  // Bytes already buffered go to the real standard output, not into the capture.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  // A file already removed from its directory, so that nothing is left behind.
  if (std::FILE* file = std::tmpfile()) {
    // The duplicate keeps the file open after fclose.
    file_ = dup(fileno(file));
    std::fclose(file);
  }
  if (saved_ < 0 || file_ < 0) {
    throw std::runtime_error("cannot capture standard output");
  }
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  close(file_);
}

std::string StdoutCapture::take() {
  std::fflush(stdout);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    // pread leaves alone the file offset shared with descriptor 1, so later writes still append;
    // offset_ tracks what take has returned.
    const ssize_t n = pread(file_, chunk, sizeof chunk, offset_);
    if (n <= 0) {
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
    offset_ += n;
  }
  return bytes;
}

TimedStdout::TimedStdout(std::size_t blockBytes) : blockBytes_(blockBytes) {
  std::fflush(stdout);
  int ends[2];
  if (pipe(ends) != 0) {
    throw std::runtime_error("cannot time standard output");
  }
  saved_ = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  reader_ = std::thread([this, readEnd = ends[0]] { read(readEnd); });
}

TimedStdout::~TimedStdout() {
  finish();
}

void TimedStdout::finish() {
  // finish sets saved_ to -1, so the destructor's call after an explicit finish does nothing.
  if (saved_ < 0) {
    return;
  }
  std::fflush(stdout);
  // The pipe's last writing end goes, so the reader meets its end.
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  // Joining before restoring would block forever, as the reader would never see end of file.
  reader_.join();
}

void TimedStdout::read(int readEnd) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    bytes_.append(chunk, static_cast<std::size_t>(n));
    // Gets the time the read returned, and the total byte count, to stamp any block completed by
    // this read.
    noteWholeBlocks(arrivals_, bytes_.size(), blockBytes_, now);
  }
  close(readEnd);
}

}  // namespace sysaudio::test
