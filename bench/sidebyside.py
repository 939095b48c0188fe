"""The timing loop that every side-by-side benchmark shares: each side a whole process run
through peak_rss (which measures the command's own wall time, peak resident memory and CPU
time), the sides alternated run by run with the order turned each round, medians reported.
Python standard library only."""

import os
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def build(build_dir, targets):
    """The release build of `targets` when no build folder is given; the folder used."""
    if build_dir is None:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "-j3", "--target", *targets],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        build_dir = ROOT / "build/release"
    return Path(build_dir)


def argv(*words):
    """A command line from paths, numbers and strings."""
    return [str(word) for word in words]


@dataclass
class Run:
    wall: float  # seconds
    peak_kib: int
    cpu: float  # seconds, user and system


@dataclass
class Side:
    runs: list = field(default_factory=list)

    def median_wall(self):
        return statistics.median(r.wall for r in self.runs)

    def median_cpu(self):
        return statistics.median(r.cpu for r in self.runs)

    def peak_kib(self):
        return max(r.peak_kib for r in self.runs)


class Runner:
    """Runs commands through peak_rss and fails loudly when one fails."""

    def __init__(self, peak_rss, env=None):
        self.peak_rss = str(peak_rss)
        self.env = env

    def run(self, command, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL):
        with tempfile.NamedTemporaryFile("r") as figures:
            done = subprocess.run([self.peak_rss, figures.name, *argv(*command)],
                                  stdout=stdout, stderr=subprocess.PIPE, stdin=stdin,
                                  env=self.env)
            if done.returncode != 0:
                sys.exit(f"failed ({done.returncode}): {' '.join(map(str, command))}\n"
                         f"{done.stderr.decode(errors='replace')}")
            micros, peak, cpu = figures.read().split()
        return Run(int(micros) / 1e6, int(peak), int(cpu) / 1e6)

    def alternate(self, sides, rounds, warm=True):
        """Runs each command of `sides` (name -> command, or name -> callable returning a
        Run) once per round, the order turned by one each round. A first untimed run of
        each warms the page cache. Returns name -> Side."""
        def once(what):
            return what() if callable(what) else self.run(what)

        names = list(sides)
        if warm:
            for name in names:
                once(sides[name])
        results = {name: Side() for name in names}
        for index in range(rounds):
            turn = index % len(names)
            for name in names[turn:] + names[:turn]:
                results[name].runs.append(once(sides[name]))
        return results


def duration(seconds):
    if seconds < 0.001:
        return f"{seconds * 1e6:.1f} µs"
    return f"{seconds * 1000:.2f} ms" if seconds < 10 else f"{seconds:.1f} s"


def mib(kib):
    return "—" if kib is None else f"{kib / 1024:.1f} MiB"


def ratio(ours, theirs):
    return "—" if not ours or not theirs else f"{ours / theirs:.2f}×"


class Table:
    """The printed result: one Markdown row a comparison, printed as soon as it is known."""

    HEADER = ("| comparison | ours | reference | time ours / ref | peak RSS ours | "
              "peak RSS ref | memory ours / ref | target |")

    def __init__(self, out=sys.stdout):
        self.out = out
        self.notes = []
        print(self.HEADER, file=out)
        print("|" + "---|" * 8, file=out)
        out.flush()

    def row(self, title, ours, theirs, time_ratio, peak_ours, peak_theirs, target=""):
        mem = ratio(peak_ours, peak_theirs) if peak_ours and peak_theirs else "—"
        print(f"| {title} | {ours} | {theirs} | {time_ratio} | {mib(peak_ours)} | "
              f"{mib(peak_theirs)} | {mem} | {target} |", file=self.out)
        self.out.flush()

    def sides(self, title, ours, theirs, target=""):
        """A row for two Sides: median wall time and the largest peak."""
        self.row(title, duration(ours.median_wall()), duration(theirs.median_wall()),
                 ratio(ours.median_wall(), theirs.median_wall()), ours.peak_kib(),
                 theirs.peak_kib(), target)

    def skip(self, title, why):
        print(f"| {title} | skipped: {why} | | | | | | |", file=self.out)
        self.out.flush()

    def note(self, text):
        """A line printed under the table."""
        self.notes.append(text)

    def finish(self):
        print(file=self.out)
        for text in self.notes:
            print(f"- {text}", file=self.out)
        self.out.flush()
