"""Paired timing of whole runs, shared by the end-to-end benchmarks.

This machine kind drifts by 10-15 % from one batch of runs to the next, so
programs are never timed one batch after the other. Every run starts from
the same fresh copy (restored untimed), the programs of a round run back to
back in an order that changes from round to round, and each program is
judged by the median of its per-round ratios to the reference.
"""

import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def build():
    """Builds picstamp, the floor and the corpus writer; their directory."""
    subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "bench", "--target",
                    "picstamp", "floor", "make-corpus"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return ROOT / "build" / "bench"


def old_kernel():
    """Builds tests/old_kernel, which runs a program as on an older kernel
    (PICSTAMP_KERNEL_CALLS, which it reads, is set from KERNEL_CALLS); its
    path."""
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target",
                    "old_kernel"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    os.environ["PICSTAMP_KERNEL_CALLS"] = os.environ["KERNEL_CALLS"]
    return ROOT / "build" / "default" / "tests" / "old_kernel"


def drop_from_page_cache(directory):
    """Drops the files of `directory` (not the whole machine's cache) from
    the page cache: written back first, their pages then go."""
    os.sync()
    for entry in os.scandir(directory):
        fd = os.open(entry.path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def fresh_copy(source, target, cold):
    """`target` as a fresh copy of `source`, written back; with `cold`, its
    files are dropped from the page cache as well."""
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", "--", str(source), str(target)], check=True)
    if cold:
        drop_from_page_cache(target)
    else:
        os.sync()


def timed_run(argv, cwd):
    """Runs `argv` in `cwd`, its output discarded; its wall-clock seconds."""
    null = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0)
            for fd in (1, 2)]
    home = os.getcwd()
    os.chdir(cwd)  # posix_spawn has no directory of its own
    try:
        started = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=null)
        os.waitpid(pid, 0)
        return time.perf_counter() - started
    finally:
        os.chdir(home)


def peak_memory(argv, cwd):
    """The peak resident memory of `argv` run in `cwd`, in KiB, by GNU time
    (a child of this process would inherit this process's peak); None
    without /usr/bin/time."""
    if not Path("/usr/bin/time").exists():
        return None
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, check=False)
    return int(done.stderr.strip().splitlines()[-1])


def system_calls(argv, cwd):
    """The system calls of `argv` run in `cwd` under strace -f: name -> count."""
    with tempfile.NamedTemporaryFile("r") as summary_file:
        subprocess.run(["strace", "-f", "-c", "-o", summary_file.name] + argv,
                       cwd=cwd, stdout=subprocess.DEVNULL, check=False)
        counts = {}
        for line in summary_file:
            words = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(words) >= 5 and words[3].isdigit() and words[-1] != "total":
                counts[words[-1]] = int(words[3])
        return counts


def installed(program):
    return shutil.which(program) is not None


def paired_rounds(programs, prepare, rounds):
    """Times each of `programs` (name -> function that runs it and returns
    its seconds) once per round, calling `prepare` before every run. The
    first program is the reference; the order alternates between rounds.
    Returns name -> list of seconds."""
    names = list(programs)
    results = {name: [] for name in names}
    for round_number in range(rounds):
        order = names if round_number % 2 == 0 else names[::-1]
        for name in order:
            prepare()
            results[name].append(programs[name]())
    return results


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    low, middle, high = statistics.quantiles(values, n=4)
    return low, middle, high


def summary(results):
    """Per program: median seconds, and the median with quartiles of its
    per-round ratios to the first (reference) program."""
    names = list(results)
    reference = results[names[0]]
    rows = []
    for name in names:
        seconds = results[name]
        ratios = [mine / theirs for mine, theirs in zip(seconds, reference)]
        rows.append({
            "name": name,
            "median": statistics.median(seconds),
            "ratio": statistics.median(ratios),
            "quartiles": quartiles(ratios),
            "runs": len(seconds),
        })
    return rows


def print_summary(title, rows, per=None):
    """Prints the rows; with `per` (a count), also the time per item."""
    print(title)
    for row in rows:
        low, _, high = row["quartiles"]
        per_item = (f"  {row['median'] / per * 1e6:7.1f} us each"
                    if per else "")
        print(f"  {row['name']:14} median {row['median'] * 1000:8.1f} ms"
              f"{per_item}  {row['ratio']:5.2f} x floor"
              f" (quartiles {low:4.2f}-{high:4.2f}, {row['runs']} runs)")
