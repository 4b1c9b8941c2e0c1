#!/usr/bin/env python3
"""One measured run of the capture benchmark, or the table of a series of them.

capture_benchmark.sh starts a fresh private audio session for every run (its variables are in
this process's environment), forces the quantum, calls `cpu` or `latency` here once, and ends
with `report`. Standard library only.

cpu: the run a user makes. pw-play plays a 1 kHz stereo tone at 0.3 while `sysaudio RATE` and
  `pw-record ... -` write into fifos that `cat` drains (into files, so that the tone can be
  checked afterwards), all three started at once. After the warm-up, the CPU time of every
  thread (first field of /proc/PID/task/TID/schedstat, ns) is taken at both ends of the window;
  peak RSS is VmHWM at its end. The real-time thread is the one the server's data loop runs on:
  the thread with a real-time scheduling policy (PipeWire gives it SCHED_FIFO; 0.3.65 leaves it
  the process's name, later versions call it data-loop.N). Graph cycles in the window are the
  window's length over the cycle period that pw-profiler reads from the server's driver, which
  it logs for every cycle while the window runs (its steadiness is recorded beside it).
latency: click_player plays a quiet tone with a full-scale click every 500 ms and logs when it
  wrote each one; this process reads sysaudio's stdout itself and stamps the read that brings a
  click's first loud sample. A click lasts 1 to 8 ms by its index modulo 8, so an arrival is
  matched to the latest click of its width written before it, even behind a lag of seconds.
"""

from __future__ import annotations

import argparse
import array
import json
import math
import os
import select
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

GRAPH_RATE = 48000  # the session's clock.rate, which nothing here changes
TONE_RMS = 0.3 / 2**0.5  # both channels carry the same 0.3 sine: so does their average
TONE_HZ = 1000
CLICK_MS, CLICK_CODES, CLICK_LEVEL = 500, 8, 0.5
RT_POLICIES = {1, 2}  # SCHED_FIFO, SCHED_RR
WARMUP_S = 2


def now_ns() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def read(path) -> str:
    with open(path, encoding="utf-8", errors="replace") as file:
        return file.read()


def threads(pid: int) -> dict[int, tuple[str, int]]:
    """tid -> (role, CPU ns so far) for every thread of pid; the role is main, rt or the name."""
    found = {}
    for name in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        tid = int(name)
        try:
            stat = read(f"/proc/{pid}/task/{tid}/stat")
            cpu_ns = int(read(f"/proc/{pid}/task/{tid}/schedstat").split()[0])
        except OSError:
            continue  # ended meanwhile
        comm = stat[stat.find("(") + 1 : stat.rfind(")")]
        policy = int(stat[stat.rfind(")") + 2 :].split()[38])
        rt = policy in RT_POLICIES or comm.startswith("data-loop")
        found[tid] = ("main" if tid == pid else "rt" if rt else comm, cpu_ns)
    return found


def peak_rss_kib(pid: int) -> int:
    line = next(l for l in read(f"/proc/{pid}/status").splitlines() if l.startswith("VmHWM:"))
    return int(line.split()[1])


def machine_busy_ns() -> int:
    """Busy time of all CPUs since boot: what else ran shows beside the benchmark's own."""
    fields = [int(x) for x in read("/proc/stat").splitlines()[0].split()[1:8]]
    return (sum(fields) - fields[3] - fields[4]) * 10**9 // os.sysconf("SC_CLK_TCK")


def per_thread(before: dict, after: dict) -> dict[str, float]:
    """CPU ms in the window by role; roles that repeat (two threads of one name) get #2, #3."""
    ms: dict[str, float] = {}
    for tid, (role, end) in after.items():
        start = before.get(tid, (role, 0))[1]
        key, n = role, 1
        while key in ms:
            n += 1
            key = f"{role}#{n}"
        ms[key] = (end - start) / 1e6
    return ms


def profiler_period_us(log: Path) -> tuple[float, float, int]:
    """Median driver cycle period (µs), the share of cycles within 1 % of it, cycles logged."""
    periods = [float(l.split("\t")[3]) for l in read(log).splitlines() if l.count("\t") >= 4]
    if not periods:
        raise RuntimeError(f"pw-profiler logged no cycle ({log})")
    median = statistics.median(periods)
    steady = sum(abs(p - median) <= median / 100 for p in periods) / len(periods)
    return median, steady, len(periods)


def check_tone(path: Path, rate: int, level: float | None) -> dict:
    """Whether the middle half of a capture holds the tone: its 10 ms blocks at level within
    0.5 dB (or at their median, when the level is not ours: pw-record's mono is the server's
    downmix), at its pitch (zero crossings), and at most 5 % of them off by more than 1 dB,
    which counts the gaps and clicks that a graph missing its cycles leaves in every capture."""
    samples = array.array("f")
    samples.frombytes(path.read_bytes()[: path.stat().st_size // 4 * 4])
    middle = samples[len(samples) // 4 : len(samples) * 3 // 4]
    if len(middle) < rate:
        return {"ok": False, "samples": len(samples)}
    block = rate // 100
    levels = [(sum(x * x for x in middle[i : i + block]) / block) ** 0.5
              for i in range(0, len(middle) - block + 1, block)]
    median = statistics.median(levels)
    level = level or median
    off = sum(abs(20 * math.log10(max(x, 1e-9) / level)) > 1 for x in levels)
    result = {"block_rms_median": median, "blocks": len(levels), "blocks_off": off,
              "tone_hz": sum((a < 0) != (b < 0) for a, b in zip(middle, middle[1:])) / 2
              / (len(middle) / rate), "samples": len(samples)}
    result["ok"] = (abs(20 * math.log10(max(median, 1e-9) / level)) <= 0.5
                    and abs(result["tone_hz"] - TONE_HZ) <= TONE_HZ / 100
                    and off <= len(levels) / 20)
    return result



# Starts argv in a session of its own and prints its pid; the launcher ends at once, so the
# program is left to init (or the nearest subreaper).
_LAUNCH = ("import subprocess, sys\n"
           "p = subprocess.Popen(sys.argv[1:], start_new_session=True, stdin=subprocess.DEVNULL,\n"
           "                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
           "print(p.pid)\n")


class Detached:
    """A player outside this script's process tree, as another application's player is:
    sysaudio leaves out the audio of its parent (this script) and of everything the parent
    started, so a player this script starts itself would not be heard. Popen's poll, wait,
    send_signal and kill, by pid."""

    def __init__(self, argv: list[str]):
        launched = subprocess.run([sys.executable, "-c", _LAUNCH, *argv], check=True,
                                  stdout=subprocess.PIPE, text=True)
        self.pid = int(launched.stdout)

    def poll(self):
        try:
            state = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return 0
        return 0 if state in ("Z", "X") else None

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(str(self.pid), timeout)
            time.sleep(0.02)
        return 0

    def send_signal(self, sig) -> None:
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self) -> None:
        self.send_signal(signal.SIGKILL)


def stop(processes: list[subprocess.Popen], sig=signal.SIGINT) -> None:
    for process in processes:
        if process.poll() is None:
            process.send_signal(sig)
    deadline = time.monotonic() + 5
    for process in processes:
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_into_fifo(argv: list[str], work: Path, name: str) -> tuple[subprocess.Popen, ...]:
    """argv > fifo, with `cat fifo > NAME.f32` draining it: the reader first, so that opening the
    fifo for writing returns as soon as cat has it open."""
    fifo = work / f"{name}.fifo"
    os.mkfifo(fifo)
    with open(work / f"{name}.f32", "wb") as out:
        cat = subprocess.Popen(["cat", str(fifo)], stdout=out)
    write_end = os.open(fifo, os.O_WRONLY)
    with open(work / f"{name}.err", "wb") as err:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=write_end, stderr=err)
    os.close(write_end)
    return process, cat


def pw_record(rate: int) -> list[str]:
    return ["pw-record", "--rate", str(rate), "--channels", "1", "--format", "f32",
            "-P", "{ stream.capture.sink=true }", "-"]


def status_line(work: Path, name: str) -> str:
    return read(work / f"{name}.err").strip()


def run_cpu(args) -> dict:
    work = Path(args.work)
    captures = {"sysaudio": [args.sysaudio, str(args.rate)], "pw-record": pw_record(args.rate)}
    if args.baseline:
        captures["baseline"] = [args.baseline, str(args.rate)]
    running, cats, extra = {}, [], []
    try:
        for name, argv in captures.items():
            running[name], cat = start_into_fifo(argv, work, name)
            cats.append(cat)
        extra.append(Detached(["pw-play", args.tone]))
        time.sleep(WARMUP_S - 1)
        extra.append(subprocess.Popen(["pw-profiler"], cwd=work, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        time.sleep(1)
        for name, process in running.items():
            if process.poll() is not None:
                raise RuntimeError(f"{name} ended before the window: {status_line(work, name)}")
        busy0 = machine_busy_ns()
        t0 = now_ns()
        before = {name: threads(p.pid) for name, p in running.items()}
        time.sleep(args.seconds)
        after = {name: threads(p.pid) for name, p in running.items()}
        t1 = now_ns()
        busy1 = machine_busy_ns()
        rss = {name: peak_rss_kib(p.pid) for name, p in running.items()}
        stop(extra[1:])  # the profiler, which writes out its log on SIGINT
    finally:
        stop(extra + list(running.values()))
        stop(cats, signal.SIGTERM)
    period_us, steady, logged = profiler_period_us(work / "profiler.log")
    cycles = (t1 - t0) / (period_us * 1000)
    result = {"kind": "cpu", "rate": args.rate, "quantum": args.quantum, "repeat": args.round,
              "window_s": (t1 - t0) / 1e9, "graph_quantum": round(period_us * GRAPH_RATE / 1e6),
              "cycles": cycles, "period_steady_share": steady, "profiled_cycles": logged,
              "machine_busy_cpus": (busy1 - busy0) / (t1 - t0),
              "loadavg": read("/proc/loadavg").split()[:3], "captures": {}}
    for name, process in running.items():
        thread_ms = per_thread(before[name], after[name])
        result["captures"][name] = {
            "argv": captures[name], "cpu_ms": sum(thread_ms.values()), "threads_ms": thread_ms,
            "rt_us_per_cycle": thread_ms.get("rt", float("nan")) * 1000 / cycles,
            "peak_rss_kib": rss[name], "tone": check_tone(work / f"{name}.f32", args.rate,
                                                 None if name == "pw-record" else TONE_RMS),
            "stderr": status_line(work, name)}
    return result


def find_clicks(chunks: list[tuple[int, bytes]], rate: int) -> list[tuple[int, int]]:
    """(arrival ns, code) of each click in sysaudio's stream, from its stamped reads."""
    found, width, start, index, tail = [], 0, -rate, 0, b""
    for stamp, data in chunks:
        data = tail + data
        whole = len(data) // 4 * 4
        samples, tail = array.array("f", data[:whole]), data[whole:]
        for value in samples:
            loud = abs(value) > CLICK_LEVEL
            if width and not loud:
                found.append((arrival, (round(width * 1000 / rate) - 1) % CLICK_CODES))
                width = 0
            elif width:
                width += 1
            elif loud and index - start >= rate // 4:  # ringing of the last click is not a new one
                width, start, arrival = 1, index, stamp
            index += 1
    return found


def run_latency(args) -> dict:
    work = Path(args.work)
    log = work / "clicks.log"
    player = Detached([args.player, "--seconds", str(WARMUP_S + args.seconds),
                       "--interval-ms", str(CLICK_MS), "--log", str(log)])
    # pw-record beside it, as in the cpu runs, so that the graph serves the same clients.
    recorder, cat = start_into_fifo(pw_record(args.rate), work, "pw-record")
    sysaudio = subprocess.Popen([args.sysaudio, str(args.rate)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    chunks = []
    try:
        fd = sysaudio.stdout.fileno()
        deadline = time.monotonic() + WARMUP_S + args.seconds + 30
        ended = None
        while time.monotonic() < deadline:
            if ended is None and player.poll() is not None:
                ended = time.monotonic()
            if ended is not None and time.monotonic() > ended + 1:
                break
            if select.select([fd], [], [], 0.05)[0]:
                data = os.read(fd, 1 << 20)
                stamp = now_ns()
                if not data:
                    break
                chunks.append((stamp, data))
    finally:
        stop([player, sysaudio, recorder])
        stop([cat], signal.SIGTERM)
    played = [line.split() for line in read(log).splitlines() if line.startswith("click ")]
    written = [(int(p[1]), int(p[3]), int(p[6])) for p in played]  # index, write ns, requested
    latencies, missed = [], {i for i, _, _ in written}
    for arrival, code in find_clicks(chunks, args.rate):
        before = [(w, i) for i, w, _ in written if i % CLICK_CODES == code and w <= arrival]
        if before and arrival - max(before)[0] < CLICK_CODES * CLICK_MS * 10**6:
            latencies.append((arrival - max(before)[0]) / 1e6)
            missed.discard(max(before)[1])
    if not latencies:
        raise RuntimeError(f"no click reached sysaudio's stdout: {sysaudio.stderr.read()!r}")
    latencies.sort()
    return {"kind": "latency", "rate": args.rate, "quantum": args.quantum,
            "graph_quantum": int(statistics.median(int(q) for _, _, q in written)),
            "clicks_played": len(written), "clicks_matched": len(latencies),
            "clicks_missed": sorted(missed),
            "median_ms": statistics.median(latencies),
            "p99_ms": latencies[round(0.99 * (len(latencies) - 1))], "latencies_ms": latencies,
            "loadavg": read("/proc/loadavg").split()[:3]}


def by_quantum(case: tuple[int, str]) -> tuple[int, int]:
    return case[0], 0 if case[1] == "default" else int(case[1])


def report(directory: Path) -> int:
    runs = [json.loads(p.read_text()) for p in sorted(directory.glob("*.json"))]
    failed = 0
    cpu = [r for r in runs if r["kind"] == "cpu"]
    for rate, quantum in sorted({(r["rate"], r["quantum"]) for r in cpu}, key=by_quantum):
        group = sorted((r for r in cpu if (r["rate"], r["quantum"]) == (rate, quantum)),
                       key=lambda r: r["repeat"])
        names = [n for n in ("sysaudio", "baseline") if n in group[0]["captures"]]
        print(f"\n{rate} Hz, quantum {quantum} (graph ran at "
              f"{sorted({r['graph_quantum'] for r in group})} frames)")
        print(f"{'run':>4} {'who':9} {'CPU ms':>8} {'/pw-rec':>7} {'RSS KiB':>8} "
              f"{'RT us/cyc':>9}  tone,gaps  threads (ms)")
        for r in group:
            caps = r["captures"]
            for name in names + ["pw-record"]:
                c = caps[name]
                tone = ("ok" if c["tone"]["ok"] else "BAD") + f" {c['tone'].get('blocks_off', '')}"
                failed += name != "pw-record" and not c["tone"]["ok"]
                shown = " ".join(f"{k} {v:.1f}" for k, v in sorted(c["threads_ms"].items()))
                print(f"{r['repeat']:>4} {name:9} {c['cpu_ms']:8.1f} "
                      f"{c['cpu_ms'] / caps['pw-record']['cpu_ms']:7.2f} {c['peak_rss_kib']:8d} "
                      f"{c['rt_us_per_cycle']:9.1f}  {tone:9} {shown}")
            print(f"{'':4} {r['cycles']:.0f} cycles in {r['window_s']:.1f} s "
                  f"({r['period_steady_share']:.0%} at the median period); machine busy "
                  f"{r['machine_busy_cpus']:.2f} CPUs, load {' '.join(r['loadavg'])}")
        for name in names + ["pw-record"]:
            ratios = [r["captures"][name]["cpu_ms"] / r["captures"]["pw-record"]["cpu_ms"]
                      for r in group]
            rt = [r["captures"][name]["rt_us_per_cycle"] for r in group]
            shown = (f"CPU / pw-record {' '.join(f'{x:.2f}' for x in ratios)}, "
                     f"max {max(ratios):.2f}; ")
            print(f"  {name}: {shown if name != 'pw-record' else ''}real-time thread "
                  f"{min(rt):.1f}-{max(rt):.1f} us per cycle, "
                  f"spread {max(rt) / min(rt) if min(rt) > 0 else float('inf'):.2f}x")
    latency = sorted((r for r in runs if r["kind"] == "latency"),
                     key=lambda r: by_quantum((r["rate"], r["quantum"])))
    if latency:
        print("\nClick latency, player's write to sysaudio's stdout")
        for r in latency:
            print(f"  quantum {r['quantum']:>7} (graph {r['graph_quantum']}) at {r['rate']} Hz: "
                  f"median {r['median_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, "
                  f"{r['clicks_matched']}/{r['clicks_played']} clicks (missed: "
                  f"{r['clicks_missed'] or 'none'}); load "
                  f"{' '.join(r['loadavg'])}")
    if failed:
        print(f"\nerror: {failed} sysaudio captures did not hold the tone whole")
    return 1 if failed else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["cpu", "latency", "report"])
    parser.add_argument("--dir", required=True, help="results of the series")
    for option in ("--sysaudio", "--baseline", "--tone", "--player", "--work", "--quantum"):
        parser.add_argument(option)
    for option in ("--rate", "--round", "--seconds"):
        parser.add_argument(option, type=int)
    args = parser.parse_args()
    if args.mode == "report":
        return report(Path(args.dir))
    result = run_cpu(args) if args.mode == "cpu" else run_latency(args)
    result["sysaudio"] = args.sysaudio
    name = f"{args.mode}-{args.rate}-q{args.quantum}-{args.round or 1:02d}.json"
    (Path(args.dir) / name).write_text(json.dumps(result, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as error:
        print(f"error: {error}", file=sys.stderr)
        sys.exit(1)
