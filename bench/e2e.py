#!/usr/bin/env python3
"""End-to-end benchmark of the client against the gateway simulator, with the
floor program (bench/floor.cpp) as the yardstick; prints one table.

Every run uses fresh directories, the gateway simulator approving at once on
127.0.0.1, and the client with 16 terminals, the connectivity-test hosts on a
closed 127.0.0.1 port, -C 1 -R 5, and -w 1 (the requests arrive by rename,
which is a name change). Runs:

  burst N      N copies of the two-item request are written under another
               name and renamed into the input directory; only then is the
               program (client or floor) started. Timed from its start until
               every response file exists. Both start with all files in place.
  latency      the client idle, waiting on its directory watch; one request
               renamed in at a time, timed from the rename until its response
               file appears.
  memory       read from /proc while the 20,000 burst runs: VmRSS when the
               1,000th and the 10,000th response appear, VmHWM at the 10,000th.
  disk         the 1,000 burst again in a directory on the disk, where fsync
               costs what it costs, against the durable floor (the floor
               saving through temp file, fsync, rename, fsync) and the plain
               floor; and the single requests again on the disk.

The durable floor is the reference: the least work of a client that keeps
its answers through a power cut. The plain floor, which syncs nothing, is
shown beside it. The table of goals comes first, then the detail.

Response files are seen through inotify on the output directory, so that the
harness takes no processor time from the programs it measures.
"""

import argparse
import ctypes
import ctypes.util
import datetime
import json
import os
import platform
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_Q_OVERFLOW = 0x00004000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000

TERMINALS = ",".join(f"T{i}" for i in range(1, 17))
LOG_LEVELS = "0,80"

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class OutputWatch:
    """Names of the "*.xml" files that appear in a directory (written there
    directly, or renamed into it), read from inotify."""

    def __init__(self, directory):
        self.fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, directory.encode(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.directory = directory
        self.seen = set()
        self.overflowed = False

    def close(self):
        os.close(self.fd)

    def wait(self, timeout):
        """New names seen within `timeout` seconds (possibly none)."""
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return []
        fresh = []
        while True:
            try:
                data = os.read(self.fd, 256 * 1024)
            except BlockingIOError:
                break
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode(errors="replace")
                at += 16 + length
                if mask & IN_Q_OVERFLOW:
                    self.overflowed = True
                elif name.endswith(".xml") and name not in self.seen:
                    self.seen.add(name)
                    fresh.append(name)
        if self.overflowed:
            # Events were lost: count what the directory holds instead.
            self.overflowed = False
            for name in os.listdir(self.directory):
                if name.endswith(".xml") and name not in self.seen:
                    self.seen.add(name)
                    fresh.append(name)
        return fresh


def proc_status(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    values = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


class Bench:
    def __init__(self, build, root, fixture):
        self.build = build
        self.root = root
        with open(fixture, "rb") as f:
            self.request = f.read()
        self.client_bin = os.path.join(build, "quelmarin")
        self.floor_bin = os.path.join(build, "quelmarin_floor")
        self.gateway_bin = os.path.join(build, "quelmarin-gateway")
        self.gateway = None
        self.port = 0
        self.tran = None
        self.wrapper = []  # a profiler's command line to run the client under

    # --- the gateway simulator ---------------------------------------------
    def start_gateway(self, where, record=None):
        port_file = os.path.join(where, "gateway.port")
        args = [self.gateway_bin, "--port", "0", "--port-file", port_file,
                "--scenario", "approve"]
        if record:
            args += ["--record", record]
        process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or process.poll() is not None:
                process.kill()
                raise RuntimeError("the gateway simulator did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            return process, int(f.read().strip())

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    # --- directories -------------------------------------------------------
    def fresh_dirs(self, base):
        run = tempfile.mkdtemp(prefix="run-", dir=base)
        dirs = {name: os.path.join(run, name) for name in ("in", "out", "backup", "stage", "cwd")}
        for path in dirs.values():
            os.mkdir(path)
        dirs["run"] = run
        return dirs

    def stage(self, dirs, count, first=0):
        """Writes `count` requests under temporary names, then renames them in."""
        names = [f"req{first + i:06d}.xml" for i in range(count)]
        for name in names:
            with open(os.path.join(dirs["stage"], name + ".part"), "wb") as f:
                f.write(self.request)
        for name in names:
            os.rename(os.path.join(dirs["stage"], name + ".part"), os.path.join(dirs["in"], name))
        return names

    # --- the programs ------------------------------------------------------
    def client_args(self, dirs, logging):
        args = [self.client_bin, "-n", "CLI1", "-g", f"127.0.0.1:{self.port}",
                "-r", dirs["in"], "-o", dirs["out"], "-b", dirs["backup"], "-t", TERMINALS,
                "-i", "127.0.0.1:9,127.0.0.1:9,127.0.0.1:9", "-C", "1", "-R", "5",
                "-w", "1", "-T", "1000"]
        if logging:
            args += ["-l", os.path.join(dirs["cwd"], "quelmarin.log") + "," + LOG_LEVELS]
        return args

    def start_client(self, dirs, logging):
        return subprocess.Popen(self.wrapper + self.client_args(dirs, logging), cwd=dirs["cwd"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_client(self, process, dirs):
        # The stop file, as an operator would; a signal if it is not heard.
        with open(os.path.join(dirs["in"], "QUELMARINSTOP.tmp"), "w"):
            pass
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            self.stop(process)

    def start_floor(self, dirs, count, durable, guarded=False):
        args = [self.floor_bin, "--in", dirs["in"], "--out", dirs["out"], "--port", str(self.port),
                "--tran", self.tran, "--count", str(count), "--durable", "1" if durable else "0"]
        if guarded:
            args += ["--backup", dirs["backup"], "--marker", dirs["cwd"]]
        return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # --- runs --------------------------------------------------------------
    def learn_tran(self, base):
        """The Tran the client sends for the fixture, for the floor to send."""
        dirs = self.fresh_dirs(base)
        record = os.path.join(dirs["run"], "packets.txt")
        gateway, port = self.start_gateway(dirs["run"], record)
        saved_port, self.port = self.port, port
        watch = OutputWatch(dirs["out"])
        client = self.start_client(dirs, logging=False)
        self.stage(dirs, 1)
        deadline = time.monotonic() + 20
        while not watch.seen and time.monotonic() < deadline:
            watch.wait(0.5)
        self.stop_client(client, dirs)
        watch.close()
        self.stop(gateway)
        self.port = saved_port
        tran = None
        if os.path.exists(record):
            with open(record) as f:
                for line in f:
                    fields = line.rstrip("\n").split("\t", 2)
                    if len(fields) == 3 and fields[0] in ("1", "3"):
                        tran = fields[2]
        shutil.rmtree(dirs["run"], ignore_errors=True)
        if not tran:
            raise RuntimeError("the client sent no request to the gateway: is the exchange there?")
        self.tran = tran

    def burst(self, base, count, program, logging=False, memory_marks=(), timeout=900):
        """Seconds from the program's start until `count` responses exist, and
        the memory readings {mark: {VmRSS, VmHWM}} of the client."""
        dirs = self.fresh_dirs(base)
        self.stage(dirs, count)
        watch = OutputWatch(dirs["out"])
        marks = sorted(memory_marks)
        readings = {}
        start = time.perf_counter()
        if program == "client":
            process = self.start_client(dirs, logging)
        else:
            process = self.start_floor(dirs, count, durable=(program != "floor"),
                                       guarded=(program == "guarded floor"))
        deadline = time.monotonic() + timeout
        while len(watch.seen) < count and time.monotonic() < deadline:
            watch.wait(0.5)
            while marks and len(watch.seen) >= marks[0]:
                readings[marks.pop(0)] = proc_status(process.pid)
        elapsed = time.perf_counter() - start
        done = len(watch.seen)
        if program == "client":
            self.stop_client(process, dirs)
        else:
            self.stop(process)
        watch.close()
        shutil.rmtree(dirs["run"], ignore_errors=True)
        if done < count:
            return None, readings
        return elapsed, readings

    def latency(self, base, count, program="client", logging=False, timeout=30):
        """Seconds from each rename to its response file, one request at a time."""
        dirs = self.fresh_dirs(base)
        watch = OutputWatch(dirs["out"])
        if program == "client":
            process = self.start_client(dirs, logging)
        else:
            process = self.start_floor(dirs, count, durable=(program != "floor"))
        time.sleep(0.5)  # let it reach its first wait
        samples = []
        for i in range(count):
            name = f"one{i:06d}.xml"
            staged = os.path.join(dirs["stage"], name + ".part")
            with open(staged, "wb") as f:
                f.write(self.request)
            start = time.perf_counter()
            os.rename(staged, os.path.join(dirs["in"], name))
            deadline = time.monotonic() + timeout
            while name not in watch.seen and time.monotonic() < deadline:
                watch.wait(deadline - time.monotonic())
            if name not in watch.seen:
                break
            samples.append(time.perf_counter() - start)
            time.sleep(0.005)  # let the program go back to its wait
        if program == "client":
            self.stop_client(process, dirs)
        else:
            self.stop(process)
        watch.close()
        shutil.rmtree(dirs["run"], ignore_errors=True)
        return samples if len(samples) == count else None


def count_syncs(trace):
    """fsync, fdatasync and directory syncs the shim's trace holds."""
    syncs = 0
    if os.path.exists(trace):
        with open(trace, errors="replace") as f:
            for line in f:
                fields = line.split("\t", 4)
                if len(fields) > 3 and fields[2] == "ok" and fields[3] in ("fsync", "dsync",
                                                                          "dirsync"):
                    syncs += 1
    return syncs


def syncs_per_request(bench, base, burst, singles):
    """Syncs per request under the crash explorer's recording shim: in a burst
    of `burst` requests, and over `singles` requests one at a time (each with
    the client idle between). Start, stop and lease renewals are included."""
    shim = os.path.join(bench.build, "quelmarin-crash-shim.so")
    if not os.path.exists(shim):
        return None, None
    figures = []
    saved = bench.wrapper
    try:
        for kind, count in (("burst", burst), ("single", singles)):
            trace = os.path.join(base, f"syncs-{kind}.trace")
            bench.wrapper = ["env", f"LD_PRELOAD={shim}", f"QM_CRASH_TRACE={trace}",
                             f"QM_CRASH_DIRS={base}", "QM_CRASH_AT=0"]
            if kind == "burst":
                done = bench.burst(base, count, "client")[0] is not None
            else:
                done = bench.latency(base, count, "client") is not None
            figures.append(count_syncs(trace) / count if done else None)
            os.unlink(trace) if os.path.exists(trace) else None
    finally:
        bench.wrapper = saved
    return figures[0], figures[1]


def percentile(samples, fraction):
    ordered = sorted(samples)
    index = min(len(ordered) - 1, max(0, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[index]


def micro(build, quick):
    binary = os.path.join(build, "quelmarin_bench")
    out = os.path.join(build, "micro.json")
    args = [binary, "--benchmark_format=console", "--benchmark_out=" + out,
            "--benchmark_out_format=json"]
    if quick:
        args.append("--benchmark_min_time=0.05")
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(out) as f:
        data = json.load(f)
    results = {}
    for entry in data["benchmarks"]:
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
        results[entry["name"]] = (entry["real_time"] * scale, entry["cpu_time"] * scale)
    return results


def machine():
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return (f"nproc {os.cpu_count()}, {model}, kernel {platform.release()}, "
            f"load average at the start {load}")


def filesystem(path):
    best, kind = "", "?"
    with open("/proc/mounts") as f:
        for line in f:
            fields = line.split()
            mount = fields[1]
            if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) > len(best):
                best, kind = mount, fields[2]
    return kind


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build directory with the programs")
    parser.add_argument("--fixture", required=True, help="the request file to copy")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the runs' directories go (default: /dev/shm)")
    parser.add_argument("--disk-dir", default=None,
                        help="a directory on disk for the fsync row (default: the build dir)")
    parser.add_argument("--quick", action="store_true", help="small counts, for development")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each small burst (one less of the big one); the fastest counts")
    parser.add_argument("--report", default=None, help="also write the table to this file")
    parser.add_argument("--profile", default=None, metavar="COMMAND",
                        help="only run the client on one burst (--profile-count files) under "
                             "this command (e.g. 'perf record -g -o perf.data --'), and stop")
    parser.add_argument("--profile-count", type=int, default=2000)
    parser.add_argument("--profile-logging", action="store_true",
                        help="with --profile: run the client with -l file,0,80")
    options = parser.parse_args()

    big, small, singles, marks = (20000, 1000, 200, (1000, 10000))
    if options.quick:
        big, small, singles, marks = (2000, 200, 30, (200, 2000))

    build = os.path.abspath(options.build)
    base = tempfile.mkdtemp(prefix="quelmarin-bench-", dir=options.dir)
    disk_base = tempfile.mkdtemp(prefix="disk-", dir=options.disk_dir or build)
    bench = Bench(build, base, options.fixture)
    started = datetime.datetime.now()
    header = [f"Quelmarin benchmark, {started:%Y-%m-%d %H:%M}",
              f"Machine: {machine()}",
              f"Run directories: {base} ({filesystem(base)}); disk rows: {disk_base} "
              f"({filesystem(disk_base)})"]

    gateway = None
    if options.profile:
        try:
            bench.learn_tran(base)
            gateway, bench.port = bench.start_gateway(base)
            bench.wrapper = options.profile.split()
            seconds, _ = bench.burst(base, options.profile_count, "client",
                                     options.profile_logging)
            print(f"{options.profile_count} requests in {seconds:.3f} s" if seconds else "failed")
        finally:
            if gateway is not None:
                Bench.stop(gateway)
            shutil.rmtree(base, ignore_errors=True)
            shutil.rmtree(disk_base, ignore_errors=True)
        return
    try:
        print("micro benchmarks ...", file=sys.stderr)
        micro_results = micro(build, options.quick)
        bench.learn_tran(base)
        gateway, bench.port = bench.start_gateway(base)

        def log(text):
            print(f"  {datetime.datetime.now():%H:%M:%S} {text}", file=sys.stderr)

        # The machine may be shared: every burst is run several times, the
        # programs taking turns, and the fastest run of each counts (the one
        # least disturbed by others).
        per = {}  # (program, count, logging) -> seconds per request
        memory = {}

        def keep(key, seconds, count):
            value = seconds / count if seconds else None
            if key not in per or (value is not None and (per[key] is None or value < per[key])):
                per[key] = value

        for count, rounds in ((small, options.repeat), (big, max(1, options.repeat - 1))):
            programs = [("durable floor", False), ("floor", False), ("client", False),
                        ("client", True)]
            if count == small:
                programs[2:2] = [("guarded floor", False)]
            for round_ in range(rounds):
                for program, logging in programs:
                    log(f"{program}, burst {count}, logging {'on' if logging else 'off'}, "
                        f"round {round_ + 1} of {rounds}")
                    first_big_client = count == big and program == "client" and round_ == 0
                    marks_now = marks if first_big_client else ()
                    seconds, readings = bench.burst(base, count, program, logging,
                                                    memory_marks=marks_now)
                    keep((program, count, logging), seconds, count)
                    if marks_now:
                        memory[logging] = readings
        latency = {}
        for program in ("durable floor", "floor"):
            log(f"{program}, {singles} single requests")
            latency[program] = bench.latency(base, singles, program)
        for logging in (False, True):
            log(f"client, {singles} single requests, logging {'on' if logging else 'off'}")
            latency[logging] = bench.latency(base, singles, "client", logging)
        disk = {}
        for round_ in range(max(1, options.repeat - 1)):
            for program in ("durable floor", "floor", "guarded floor", "client"):
                log(f"{program} on disk, burst {small}, round {round_ + 1}")
                seconds, _ = bench.burst(disk_base, small, program)
                value = seconds / small if seconds else None
                if program not in disk or (value is not None and
                                           (disk[program] is None or value < disk[program])):
                    disk[program] = value
        disk_latency = {}
        for program in ("durable floor", "client"):
            log(f"{program} on disk, {singles} single requests")
            disk_latency[program] = bench.latency(disk_base, singles, program)
        log(f"client under the recording shim: syncs per request")
        syncs = syncs_per_request(bench, base, small, singles)
    finally:
        if gateway is not None:
            Bench.stop(gateway)
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(disk_base, ignore_errors=True)

    def ms(value):
        return "failed" if value is None else f"{value * 1000:.3f}"

    def rate(value):
        return "failed" if value is None else f"{1 / value:,.0f}"

    def quotient(value, reference):
        return None if value is None or not reference else value / reference

    def ratio(value, reference):
        q = quotient(value, reference)
        return "-" if q is None else f"{q:.2f}x"

    def mib(kib):
        return "-" if kib is None else f"{kib / 1024:.1f}"

    def p50(samples):
        return percentile(samples, 0.5) if samples else None

    def verdict(value, limit):
        if value is None:
            return "failed"
        return "met" if value <= limit else "**not met**"

    # The goals first: each a ratio within this run.
    goals = ["| measure | now | goal | |", "|---|---|---|---|"]
    q = quotient(disk["client"], disk["durable floor"])
    goals.append(f"| on disk, burst {small:,}, client vs the durable floor | {ratio(disk['client'], disk['durable floor'])} "
                 f"({ms(disk['client'])} ms vs {ms(disk['durable floor'])} ms) | <= 1.3x "
                 f"| {verdict(q, 1.3)} |")
    on, off = per[("client", small, True)], per[("client", small, False)]
    goals.append(f"| tmpfs, burst {small:,}, `-l file,{LOG_LEVELS}` vs the client with logging off "
                 f"| {ratio(on, off)} ({ms(on)} vs {ms(off)} ms) | <= 1.3x "
                 f"| {verdict(quotient(on, off), 1.3)} |")
    for count in (small, big):
        off, f = per[("client", count, False)], per[("floor", count, False)]
        goals.append(f"| tmpfs, burst {count:,}, logging off vs the plain floor | {ratio(off, f)} "
                     f"({ms(off)} vs {ms(f)} ms) | <= 1.3x | {verdict(quotient(off, f), 1.3)} |")
    single = p50(disk_latency["client"])
    goals.append(f"| single request p50, on disk, vs the durable floor's time per request "
                 f"| {ratio(single, disk['durable floor'])} ({ms(single)} vs "
                 f"{ms(disk['durable floor'])} ms; the durable floor's own p50 "
                 f"{ms(p50(disk_latency['durable floor']))} ms) | <= 1.5x "
                 f"| {verdict(quotient(single, disk['durable floor']), 1.5)} |")
    scale = quotient(per[("client", big, False)], per[("client", small, False)])
    peak = memory.get(False, {}).get(marks[1], {}).get("VmHWM")
    rss = [memory.get(False, {}).get(mark, {}).get("VmRSS") for mark in marks]
    goals.append(f"| {big:,} vs {small:,} backlog; peak RSS | {ratio(per[('client', big, False)], per[('client', small, False)])}; "
                 f"{mib(peak)} MiB (RSS {mib(rss[0])} at the {marks[0]:,}th, {mib(rss[1])} at the "
                 f"{marks[1]:,}th) | keep (<= 1.5x; <= 8 MiB, flat) "
                 f"| {verdict(scale, 1.5) if peak is None or peak <= 8 * 1024 else '**not met**'} |")

    def per_request(value):
        return "no shim in this build" if value is None else f"{value:.2f}"

    goals.append(f"| syncs per request (fsync, fdatasync, directory), burst {small:,} "
                 f"| {per_request(syncs[0])} | <= 3 "
                 f"| {verdict(syncs[0], 3.05) if syncs[0] is not None else 'not measured'} |")
    goals.append(f"| syncs per request, {singles} single requests, the client idle between "
                 f"| {per_request(syncs[1])} | (3, and the idle checkpoint) | |")

    lines = ["| measure | durable floor | plain floor | client, log off | vs durable | vs plain "
             "| client, -l file,0,80 | vs durable | vs plain |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]

    def row(label, d, f, off, on):
        return (f"| {label} | {ms(d)} | {ms(f)} | {ms(off)} | {ratio(off, d)} | {ratio(off, f)} "
                f"| {ms(on)} | {ratio(on, d)} | {ratio(on, f)} |")

    for count in (small, big):
        d, f = per[("durable floor", count, False)], per[("floor", count, False)]
        off, on = per[("client", count, False)], per[("client", count, True)]
        lines.append(f"| tmpfs, burst {count:,}: requests/s | {rate(d)} | {rate(f)} | {rate(off)} "
                     f"| | | {rate(on)} | | |")
        lines.append(row(f"tmpfs, burst {count:,}: ms per request", d, f, off, on))
        if count == small:
            g = per[("guarded floor", count, False)]
            lines.append(f"| tmpfs, burst {count:,}: the guarded floor, ms per request | {ms(g)} "
                         f"| | | {ratio(off, g)} (client vs guarded) | | | {ratio(on, g)} | |")
    lines.append(f"| tmpfs, ms per request, {big:,} vs {small:,} backlog "
                 f"| {ratio(per[('durable floor', big, False)], per[('durable floor', small, False)])} "
                 f"| {ratio(per[('floor', big, False)], per[('floor', small, False)])} "
                 f"| {ratio(per[('client', big, False)], per[('client', small, False)])} | | "
                 f"| {ratio(per[('client', big, True)], per[('client', small, True)])} | | |")
    def at(samples, fraction):
        return percentile(samples, fraction) if samples else None

    for name, fraction in (("p50", 0.5), ("p99", 0.99)):
        d, f = at(latency["durable floor"], fraction), at(latency["floor"], fraction)
        lines.append(row(f"tmpfs, single request {name} latency, ms ({singles})", d, f,
                         at(latency[False], fraction), at(latency[True], fraction)))
    d, f = per[("durable floor", small, False)], per[("floor", small, False)]
    lines.append(row("tmpfs, single request p50 vs the floors' ms per request in a burst", d, f,
                     p50(latency[False]), p50(latency[True])))
    lines.append(f"| on disk, burst {small:,}: ms per request | {ms(disk['durable floor'])} "
                 f"| {ms(disk['floor'])} | {ms(disk['client'])} "
                 f"| {ratio(disk['client'], disk['durable floor'])} "
                 f"| {ratio(disk['client'], disk['floor'])} | | | |")
    lines.append(f"| on disk, burst {small:,}: the guarded floor, ms per request "
                 f"| {ms(disk['guarded floor'])} | | | {ratio(disk['client'], disk['guarded floor'])} "
                 f"(client vs guarded) | | | | |")
    for name, fraction in (("p50", 0.5), ("p99", 0.99)):
        dl = at(disk_latency["durable floor"], fraction)
        cl = at(disk_latency["client"], fraction)
        lines.append(f"| on disk, single request {name} latency, ms ({singles}) | {ms(dl)} | "
                     f"| {ms(cl)} | {ratio(cl, dl)} | | | | |")
    for label, mark, key in ((f"RSS after the {marks[0]:,}th, MiB", marks[0], "VmRSS"),
                             (f"RSS after the {marks[1]:,}th, MiB", marks[1], "VmRSS"),
                             (f"peak RSS over {marks[1]:,} (VmHWM), MiB", marks[1], "VmHWM")):
        cells = [mib(memory.get(lg, {}).get(mark, {}).get(key)) for lg in (False, True)]
        lines.append(f"| {label} | | | {cells[0]} | | | {cells[1]} | | |")
    for name, (real, cpu) in micro_results.items():
        lines.append(f"| micro {name}: ns per call (CPU) | | | {real:,.0f} ({cpu:,.0f}) "
                     f"| | | | | |")
    elapsed = datetime.datetime.now() - started
    footer = [f"Burst: the programs all start with every file already in place "
              f"(written under another name, renamed in); timed from the program's start; "
              f"the fastest of {options.repeat} runs ({max(1, options.repeat - 1)} for "
              f"{big:,} and on disk). Latency: {singles} requests one at a time, the program "
              f"idle between.",
              f"Took {elapsed.seconds // 60} min {elapsed.seconds % 60} s."]
    text = "\n".join(header + ["", "Goals (ratios within this run):", ""] + goals +
                     ["", "Detail:", ""] + lines + [""] + footer)
    print(text)
    if options.report:
        with open(options.report, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
