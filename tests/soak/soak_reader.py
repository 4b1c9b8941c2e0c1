#!/usr/bin/env python3
"""Reads sysaudio for a long time, as a parent would, while a steady tone plays, and checks that
nothing was lost: the samples received match the time at the requested rate (counted up to the
last read that emptied the pipe, so that a reader that is behind when the time is up does not
count its own backlog as missing), the tone never drops out for a silence block or more nor
jumps in phase (a sample lost or repeated), and the process's memory stays flat after the first
minute.

pw-record records the sink beside it, as the server's own capture of the same sound. Where the
player or the graph misses a cycle (a loaded machine now and then does, for tens of
milliseconds), the sink plays zeros and the tone comes back out of phase: that is in what was
played, not lost by sysaudio, and the recorder shows it at the same moment. Only such a drop-out
or jump, one the recorder shows within half a second, is left out of the checks; each is
listed. Prints the figures and a JSON line; exits 1 when a check fails."""

import argparse
import cmath
import json
import math
import os
import selectors
import struct
import subprocess
import sys
import threading
import time

# How far apart the moments two captures show the same drop-out may be: each is known by when
# its data arrived, up to a phase block (0.1 s) late, plus what each process held back.
SAME_MOMENT_SECONDS = 0.5
# Past this share of the run, the recorder's drop-outs would excuse too much for the run to say
# anything of sysaudio.
MOST_EXCUSED_SHARE = 0.1


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class ToneTrack:
    """One capture's stream of the tone, from its first sound on: the samples, and when (by the
    arrival of the data) the tone dropped out to exact zeros or jumped in phase."""

    def __init__(self, rate, frequency):
        self.phase_block = rate // 10
        # A block of a steady tone whose length is a whole number of its periods keeps its
        # phase; a lost or repeated stretch of samples shifts it. One DFT bin gives the phase.
        step = -2j * math.pi * frequency / rate
        self.weights = [cmath.exp(step * n) for n in range(self.phase_block)]
        # Shorter runs of exact zeros are the tone's own zero crossings.
        self.shortest_dropout = max(rate // 1000, 2)
        self.leftover = b""
        self.received = 0
        self.tone_start = None  # (time, samples received before it)
        self.zero_run = 0
        self.longest_zero_run = 0
        self.block = []
        self.last_phase = None
        self.dropouts = []  # (time, samples)
        self.jumps = []  # time

    def add(self, chunk, now):
        data = self.leftover + chunk
        whole = len(data) // 4 * 4
        self.leftover = data[whole:]
        for sample in struct.unpack(f"<{whole // 4}f", data[:whole]):
            if self.tone_start is None:
                if sample == 0.0:
                    self.received += 1
                    continue
                self.tone_start = (now, self.received)
            self.received += 1
            self.track_zeros(sample, now)
            self.block.append(sample)
            if len(self.block) == self.phase_block:
                self.track_phase(now)

    def track_zeros(self, sample, now):
        if sample == 0.0:
            self.zero_run += 1
            self.longest_zero_run = max(self.longest_zero_run, self.zero_run)
            return
        if self.zero_run >= self.shortest_dropout:
            self.dropouts.append((now, self.zero_run))
        self.zero_run = 0

    def track_phase(self, now):
        phase = cmath.phase(sum(x * w for x, w in zip(self.block, self.weights)))
        self.block = []
        if self.last_phase is not None:
            shift = abs(cmath.phase(cmath.exp(1j * (phase - self.last_phase))))
            if shift > math.radians(10):
                self.jumps.append(now)
        self.last_phase = phase

    def events(self):
        return [at for at, _ in self.dropouts] + self.jumps


def shown_by(at, reference_events):
    return any(abs(at - other) <= SAME_MOMENT_SECONDS for other in reference_events)


def seconds_excused(reference_events, first, last):
    """How much of the run from first to last the recorder's drop-outs and jumps cover, each
    the moments within SAME_MOMENT_SECONDS of it."""
    covered = 0.0
    reach = first
    for at in sorted(reference_events):
        start = max(at - SAME_MOMENT_SECONDS, first)
        end = min(at + SAME_MOMENT_SECONDS, last)
        covered += max(end - max(start, reach), 0.0)
        reach = max(reach, end)
    return covered


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--frequency", type=float, default=440.0)
    args = parser.parse_args()

    rate = args.rate
    block = rate // 20
    recorder = subprocess.Popen(
        ["pw-record", "--rate", str(rate), "--channels", "1", "--format", "f32", "-P",
         "{ stream.capture.sink=true }", "-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process = subprocess.Popen([args.binary, str(rate)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    status = process.stderr.readline().decode(errors="replace")
    if status != "ready\n":
        print(f"soak: sysaudio did not start: {status.strip() or process.wait()}")
        recorder.kill()
        return 1

    rss = []  # (seconds since start, KiB)
    stop = threading.Event()
    started = time.monotonic()

    def watch_memory():
        while not stop.wait(1.0):
            value = rss_kib(process.pid)
            if value is not None:
                rss.append((time.monotonic() - started, value))

    watcher = threading.Thread(target=watch_memory, daemon=True)
    watcher.start()

    ours = ToneTrack(rate, args.frequency)
    reference = ToneTrack(rate, args.frequency)
    streams = selectors.DefaultSelector()
    streams.register(process.stdout, selectors.EVENT_READ, ours)
    streams.register(recorder.stdout, selectors.EVENT_READ, reference)
    caught_up = None  # (time, samples received) at the last read that emptied the pipe
    read_size = 65536
    longest_wait = 0.0
    longest_wait_at = None  # seconds into the run, and the bytes the read after it found
    last_arrival = None
    deadline = started + args.seconds
    while (remaining := deadline - time.monotonic()) > 0:
        for key, _ in streams.select(remaining):
            chunk = os.read(key.fileobj.fileno(), read_size)
            now = time.monotonic()
            track = key.data
            if not chunk:
                who = "sysaudio's output" if track is ours else "pw-record's recording"
                print(f"soak: {who} ended early")
                return 1
            track.add(chunk, now)
            if track is not ours:
                continue
            wait = now - last_arrival if last_arrival is not None else 0.0
            if ours.tone_start is not None and wait > longest_wait:
                longest_wait = wait
                longest_wait_at = (round(now - started, 1), len(chunk))
            last_arrival = now
            if ours.tone_start is not None and len(chunk) < read_size:
                caught_up = (now, ours.received)
    stop.set()
    memory_peak = rss_kib(process.pid)
    ended = time.monotonic()
    for child in (process, recorder):
        child.kill()
        child.wait()

    if ours.tone_start is None:
        print("soak: the tone never arrived")
        return 1
    if reference.tone_start is None:
        print("soak: pw-record never recorded the tone")
        return 1
    if caught_up is None:
        print("soak: the reader never caught up with sysaudio")
        return 1
    span = caught_up[0] - ours.tone_start[0]
    expected = span * rate
    got = caught_up[1] - ours.tone_start[1]
    deviation = (got - expected) / expected

    played = reference.events()
    excused = seconds_excused(played, ours.tone_start[0], caught_up[0])
    long_dropouts = [(at, n) for at, n in ours.dropouts if n >= block]
    if ours.zero_run >= block:
        long_dropouts.append((ended, ours.zero_run))
    dropouts_ours = [(at, n) for at, n in long_dropouts if not shown_by(at, played)]
    jumps_ours = [at for at in ours.jumps if not shown_by(at, played)]

    def seconds_in(moments):
        return [round(at - started, 1) for at in moments]

    after_first_minute = [kib for at, kib in rss if at >= 60.0] or [kib for _, kib in rss[-1:]]
    at_one_minute = after_first_minute[0] if after_first_minute else None
    rss_growth = (max(after_first_minute) - at_one_minute) if after_first_minute else 0

    result = {
        "seconds": round(span, 1),
        "seconds_read_after_the_count": round(ended - caught_up[0], 3),
        "samples": got,
        "expected": round(expected),
        "deviation_percent": round(100 * deviation, 3),
        "longest_zero_run_samples": ours.longest_zero_run,
        "silence_block_samples": block,
        "longest_wait_ms": round(1000 * longest_wait, 1),
        "longest_wait_at_seconds_and_bytes_after": longest_wait_at,
        "dropouts_at_seconds_and_samples": [
            (round(at - started, 1), n) for at, n in ours.dropouts],
        "phase_jumps_at_seconds": seconds_in(ours.jumps),
        "pw_record_dropouts_at_seconds_and_samples": [
            (round(at - started, 1), n) for at, n in reference.dropouts],
        "pw_record_phase_jumps_at_seconds": seconds_in(reference.jumps),
        "seconds_excused": round(excused, 1),
        "rss_kib_first": rss[0][1] if rss else None,
        "rss_kib_at_one_minute": at_one_minute,
        "rss_kib_growth_after_one_minute": rss_growth,
        "rss_kib_last": memory_peak,
    }
    print(json.dumps(result))
    failures = []
    if excused > MOST_EXCUSED_SHARE * span:
        failures.append(f"pw-record heard the tone drop out or jump over {excused:.1f} s of "
                        f"{span:.1f} s: the graph ran too unsteadily to judge sysaudio by")
    if abs(deviation) > 0.005:
        failures.append(f"{got} samples in {span:.1f} s is {100 * deviation:+.3f}% off {rate} Hz")
    for at, samples in dropouts_ours:
        failures.append(f"the tone dropped out for {samples} samples at {at - started:.1f} s, "
                        "where pw-record heard it whole")
    # A steady tone keeps its phase from block to block: a jump is samples lost or repeated.
    if jumps_ours:
        failures.append(f"{len(jumps_ours)} phase jumps (at {seconds_in(jumps_ours)} s) where "
                        "pw-record heard the tone whole: samples lost or repeated")
    # Flat: a page or two of allocator noise, not growth.
    if rss_growth > 256:
        failures.append(f"memory grew by {rss_growth} KiB after the first minute")
    for failure in failures:
        print(f"soak: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
