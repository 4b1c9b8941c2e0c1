// The ring that carries captured frames from the server's real-time thread to the sink's queue:
// one writer and one reader, neither of which ever waits for the other, locks or allocates. Its
// memory is allocated and written once, up front, so that the real-time thread never takes the
// page fault of a first touch.
//
// Frames go in at the rate the graph runs at, which another client may change at any time, so
// the ring carries the rate along: a mark at the place where the rate changes, and at the first
// frame, tells the reader the rate of the frames from there on.
//
// When the reader falls so far behind that the ring is full, the newest frames are lost: what
// the ring holds stays whole and in order, and the reader learns, at the exact place where the
// loss happened, how many frames went missing there (a mark too).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace sysaudio::pipewire {

// What the reader learns at a mark: the rate of the frames from the mark on, and how many frames
// went missing just before them, counted at that rate.
struct RingMark {
  std::size_t lostFrames = 0;
  std::uint32_t rate = 0;
  bool operator==(const RingMark&) const = default;
};

class FrameRing {
 public:
  // Marks that may wait for the reader at once. A rate change or a loss that finds them all
  // waiting loses the frames after it too, until the reader has taken one.
  static constexpr std::size_t markSlots = 8;

  // Room for capacity frames of channels interleaved floats each; both at least 1.
  FrameRing(std::size_t capacity, std::size_t channels);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t channels() const { return channels_; }

  // The writer's side. Copies in as many of the frames, taken at rate, as there is room for and
  // returns how many that was; the rest are lost and counted.
  std::size_t write(const float* interleaved, std::size_t frames, std::uint32_t rate);

  // The reader's side. The mark at the read position, if one waits there; taking it moves the
  // reader past it. The first frames ever written come after one.
  std::optional<RingMark> takeMark();
  // The samples of the frames that can be read now and lie contiguous in the ring, stopping at
  // the next mark; empty when there are none, or when a mark waits at the read position.
  std::span<const float> readable() const;
  // Gives back the first frames of readable().
  void consume(std::size_t frames);

  // The frames written and not yet consumed; either side.
  std::size_t held() const;

  // Every frame lost so far, each counted at the rate it came at; any thread.
  std::uint64_t framesLost() const { return framesLost_.load(std::memory_order_relaxed); }

 private:
  struct Mark {
    std::uint64_t at = 0;
    std::size_t lostFrames = 0;
    std::uint32_t rate = 0;
  };

  bool publishMark(std::uint64_t at);

  std::size_t capacity_;
  std::size_t channels_;
  std::unique_ptr<float[]> samples_;

  // Frames written and read since the start; their difference is what the ring holds.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};

  // Marks published and taken since the start. A slot is written by the writer while it is free
  // and read by the reader while it is published.
  std::array<Mark, markSlots> marks_{};
  std::atomic<std::uint64_t> marksWritten_{0};
  std::atomic<std::uint64_t> marksRead_{0};

  // The writer's own: the rate of the last mark published, the rate of the frames it was last
  // given, and the frames lost since it last wrote, counted at that rate. A loss or a new rate
  // is published only with the frames that follow it.
  std::uint32_t publishedRate_ = 0;
  std::uint32_t writerRate_ = 0;
  std::uint64_t unpublishedLoss_ = 0;

  std::atomic<std::uint64_t> framesLost_{0};
};

}  // namespace sysaudio::pipewire
