#!/usr/bin/env python3
"""Reads sysaudio for a long time, as a parent would, while a steady tone plays, and checks that
nothing was lost: the samples received match the time at the requested rate (counted up to the
last read that emptied the pipe, so that a reader that is behind when the time is up does not
count its own backlog as missing), the tone never drops out for a silence block or more nor
jumps in phase (a sample lost or repeated), and the process's memory stays flat after the first
minute.

Two witnesses watch the graph beside it. pw-record records the sink, as the server's own capture
of the same sound: where the player or the graph misses a cycle (a loaded machine now and then
does, for tens of milliseconds), the sink plays zeros and the tone comes back out of phase, and
the recorder shows it at the same moment. And pw-profiler reads the server's account of every
cycle: when the driver woke late, or a node (sysaudio's too) had not finished by the next cycle,
the graph's clients may each be handed a cycle of zeros or none, one client and not another.
Either is in what the graph gave, not lost by sysaudio. Only a drop-out or jump that the
recorder shows within half a second, or that comes within 0.7 s after such a cycle, is left out
of the checks; each is listed, and a run in which the recorder's events, and the late cycles
that excused one of sysaudio's, cover over a tenth of the time fails.
Prints the figures and a JSON line; exits 1 when a check fails."""

import argparse
import cmath
import json
import math
import os
import selectors
import struct
import subprocess
import sys
import tempfile
import threading
import time

# How far apart the moments two captures show the same drop-out may be: each is known by when
# its data arrived, up to a phase block (0.1 s) late, plus what each process held back.
SAME_MOMENT_SECONDS = 0.5
# How long after a cycle the graph ran late a capture may show it: the capture hands its audio
# on within a tenth of a second or two, and a jump shows at the end of its 0.1 s phase block.
# The profiler's times are known to a cycle or so (see GraphLog), so a little is allowed before
# too. A 60 ms stop of sysaudio showed its jumps within 0.1 s of the late cycles.
AFTER_LATE_CYCLE_SECONDS = (-0.3, 0.7)
# Past this share of the run, the witnesses would excuse too much for the run to say anything of
# sysaudio.
MOST_EXCUSED_SHARE = 0.1
# The profiler's status of a node that finished its cycle.
NODE_FINISHED = 3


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


class GraphLog:
    """The server's account of the graph, from pw-profiler's log on a pipe: one line per cycle,
    four columns of the driver first (the measured period, two more, and the period expected,
    in microseconds), then eight per node (id, signal, awake, finish, scheduling latency,
    duration, status, and one more), blank for a node not in that cycle. The server sends the
    lines about once a second, so each cycle's time is taken as the arrival of its batch less
    the periods of the cycles after it. A cycle ran late when its period is a quarter or more
    off the expected one, or a node had not finished it by the next."""

    def __init__(self):
        self.leftover = b""
        self.cycles = 0
        self.late = []  # times of cycles that ran late

    def add(self, chunk, now):
        lines = (self.leftover + chunk).split(b"\n")
        self.leftover = lines.pop()
        cycles = [cycle for cycle in map(self.parse, lines) if cycle is not None]
        self.cycles += len(cycles)
        at = now
        for period, late in reversed(cycles):
            if late:
                self.late.append(at)
            at -= period / 1e6

    @staticmethod
    def parse(line):
        """(period in microseconds, whether the cycle ran late), or None for no cycle."""
        fields = line.split(b"\t")
        try:
            period, expected = float(fields[0]), float(fields[3])
        except (IndexError, ValueError):
            return None
        if expected <= 0:
            return None
        late = abs(period - expected) >= expected / 4
        for node in range(4, len(fields) - 6, 8):
            if fields[node].strip() and fields[node + 6].strip() != str(NODE_FINISHED).encode():
                late = True
        return min(max(period, 0.0), 2 * expected), late


def follows(at, late_cycle):
    before, after = AFTER_LATE_CYCLE_SECONDS
    return before <= at - late_cycle <= after


def shown_by(at, reference_events):
    return any(abs(at - other) <= SAME_MOMENT_SECONDS for other in reference_events)


def seconds_excused(reference_events, late_cycles, first, last):
    """How much of the run from first to last the witnesses cover: the moments within
    SAME_MOMENT_SECONDS of the recorder's drop-outs and jumps, and those the late cycles given
    excuse."""
    before, after = AFTER_LATE_CYCLE_SECONDS
    spans = [(at - SAME_MOMENT_SECONDS, at + SAME_MOMENT_SECONDS) for at in reference_events]
    spans += [(cycle + before, cycle + after) for cycle in late_cycles]
    covered = 0.0
    reach = first
    for start, end in sorted(spans):
        start, end = max(start, first), min(end, last)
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
    children = []
    # pw-profiler writes plotting scripts where it runs when it ends of itself.
    with tempfile.TemporaryDirectory(prefix="sysaudio-soak-") as scratch:
        try:
            return soak(args, children, scratch)
        finally:
            for child in children:
                child.kill()
                child.wait()


def soak(args, children, scratch):
    """The run; each process it starts goes into children, which main ends however it ends."""
    rate = args.rate
    block = rate // 20
    recorder = subprocess.Popen(
        ["pw-record", "--rate", str(rate), "--channels", "1", "--format", "f32", "-P",
         "{ stream.capture.sink=true }", "-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    children.append(recorder)
    # Its own messages go to stdout; the log comes on a pipe of its own.
    profile_read, profile_write = os.pipe()
    profiler = subprocess.Popen(["pw-profiler", "-o", f"/dev/fd/{profile_write}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, pass_fds=(profile_write,), cwd=scratch)
    children.append(profiler)
    os.close(profile_write)
    process = subprocess.Popen([args.binary, str(rate)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    children.append(process)
    status = process.stderr.readline().decode(errors="replace")
    if status != "ready\n":
        print(f"soak: sysaudio did not start: {status.strip() or process.wait()}")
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
    graph = GraphLog()
    streams.register(profile_read, selectors.EVENT_READ, graph)
    names = {ours: "sysaudio's output", reference: "pw-record's recording",
             graph: "pw-profiler's log"}
    caught_up = None  # (time, samples received) at the last read that emptied the pipe
    read_size = 65536
    longest_wait = 0.0
    longest_wait_at = None  # seconds into the run, and the bytes the read after it found
    last_arrival = None
    deadline = started + args.seconds
    while (remaining := deadline - time.monotonic()) > 0:
        for key, _ in streams.select(remaining):
            chunk = os.read(key.fd, read_size)
            now = time.monotonic()
            track = key.data
            if not chunk:
                print(f"soak: {names[track]} ended early")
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

    if ours.tone_start is None:
        print("soak: the tone never arrived")
        return 1
    if reference.tone_start is None:
        print("soak: pw-record never recorded the tone")
        return 1
    if graph.cycles == 0:
        print("soak: pw-profiler logged no cycle of the graph")
        return 1
    if caught_up is None:
        print("soak: the reader never caught up with sysaudio")
        return 1
    span = caught_up[0] - ours.tone_start[0]
    expected = span * rate
    got = caught_up[1] - ours.tone_start[1]
    deviation = (got - expected) / expected

    played = reference.events()
    long_dropouts = [(at, n) for at, n in ours.dropouts if n >= block]
    if ours.zero_run >= block:
        long_dropouts.append((ended, ours.zero_run))
    # A late cycle that harmed nothing in sysaudio's stream takes no part in judging it: a
    # server whose driver wakes a little late now and then (this machine's does, a few times a
    # minute) leaves the run as judgeable as ever.
    ours_events = [at for at, _ in long_dropouts] + ours.jumps
    late_with_an_event = [cycle for cycle in graph.late
                          if any(follows(at, cycle) for at in ours_events)]
    excused = seconds_excused(played, late_with_an_event, ours.tone_start[0], caught_up[0])

    def graphs_doing(at):
        return shown_by(at, played) or any(follows(at, cycle) for cycle in graph.late)

    dropouts_ours = [(at, n) for at, n in long_dropouts if not graphs_doing(at)]
    jumps_ours = [at for at in ours.jumps if not graphs_doing(at)]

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
        "graph_cycles": graph.cycles,
        "late_graph_cycles_at_seconds": seconds_in(graph.late),
        "seconds_excused": round(excused, 1),
        "rss_kib_first": rss[0][1] if rss else None,
        "rss_kib_at_one_minute": at_one_minute,
        "rss_kib_growth_after_one_minute": rss_growth,
        "rss_kib_last": memory_peak,
    }
    print(json.dumps(result))
    failures = []
    if excused > MOST_EXCUSED_SHARE * span:
        failures.append(f"pw-record's drop-outs and jumps, and the late cycles that sysaudio's "
                        f"were excused by, cover {excused:.1f} s of {span:.1f} s: the graph ran "
                        "too unsteadily to judge sysaudio by")
    if abs(deviation) > 0.005:
        failures.append(f"{got} samples in {span:.1f} s is {100 * deviation:+.3f}% off {rate} Hz")
    for at, samples in dropouts_ours:
        failures.append(f"the tone dropped out for {samples} samples at {at - started:.1f} s, "
                        "where pw-record heard it whole and the graph ran on time")
    # A steady tone keeps its phase from block to block: a jump is samples lost or repeated.
    if jumps_ours:
        failures.append(f"{len(jumps_ours)} phase jumps (at {seconds_in(jumps_ours)} s) where "
                        "pw-record heard the tone whole and the graph ran on time: samples lost "
                        "or repeated")
    # Flat: a page or two of allocator noise, not growth.
    if rss_growth > 256:
        failures.append(f"memory grew by {rss_growth} KiB after the first minute")
    for failure in failures:
        print(f"soak: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
