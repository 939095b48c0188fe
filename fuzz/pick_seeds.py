#!/usr/bin/env python3
"""Proposes a few new seeds for a target from what a timed run found.

    fuzz/pick_seeds.py TARGET [--count N] [--max-bytes B] [--keep]

Runs the target once over its seeds and its work corpus (build/fuzz/work/TARGET) with
libFuzzer's -merge=1, which credits each edge to the seeds or else to the smallest input
reaching it, then picks up to N small inputs that reach the most code the seeds do not. The picks are printed; with --keep
they are copied to fuzz/corpus/TARGET as cov-<sha1>.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile


def read_control(path):
    """The files the merge saw and, for each, its set of covered edges and of features."""
    with open(path, encoding="utf-8", errors="surrogateescape") as control:
        lines = control.read().splitlines()
    count = int(lines[0])
    files = lines[2 : 2 + count]
    edges = [set() for _ in files]
    features = [set() for _ in files]
    for line in lines[2 + count :]:
        kind, _, rest = line.partition(" ")
        if kind in ("COV", "FT"):
            index, *values = rest.split()
            (edges if kind == "COV" else features)[int(index)].update(values)
    return files, edges, features


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target")
    parser.add_argument("--count", type=int, default=5)
    parser.add_argument("--max-bytes", type=int, default=1024)
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = os.path.join(root, "build", "fuzz", options.target)
    seeds = os.path.join(root, "fuzz", "corpus", options.target)
    work = os.path.join(root, "build", "fuzz", "work", options.target)
    if not os.path.isfile(binary) or not os.path.isdir(seeds) or not os.path.isdir(work):
        sys.exit(f"pick_seeds: build and run {options.target} with fuzz/run first")

    with tempfile.TemporaryDirectory() as scratch:
        control = os.path.join(scratch, "control")
        # The merge reads its first folder first and adds to it: a copy of the seeds.
        first = os.path.join(scratch, "seeds")
        shutil.copytree(seeds, first)
        subprocess.run(
            [binary, "-merge=1", f"-merge_control_file={control}", first, work],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=dict(os.environ, TMPDIR=scratch),
        )
        files, edges, features = read_control(control)

    covered_edges, covered_features = set(), set()
    candidates = []
    for index, path in enumerate(files):
        if os.path.dirname(path) == first:
            covered_edges |= edges[index]
            covered_features |= features[index]
        elif os.path.getsize(path) <= options.max_bytes:
            candidates.append(index)
    print(f"{options.target}: the seeds reach {len(covered_edges)} edges")

    picked = []
    while len(picked) < options.count:
        best = max(
            candidates,
            key=lambda i: (
                len(edges[i] - covered_edges),
                len(features[i] - covered_features),
                -os.path.getsize(files[i]),
            ),
            default=None,
        )
        if best is None or not edges[best] - covered_edges:
            break
        gain = len(edges[best] - covered_edges)
        covered_edges |= edges[best]
        covered_features |= features[best]
        candidates.remove(best)
        picked.append(best)
        print(f"  +{gain} edges, {os.path.getsize(files[best])} bytes: {files[best]}")
    print(f"{options.target}: with the picks {len(covered_edges)} edges")

    if options.keep:
        for index in picked:
            with open(files[index], "rb") as source:
                digest = hashlib.sha1(source.read()).hexdigest()
            shutil.copyfile(files[index], os.path.join(seeds, f"cov-{digest}"))


if __name__ == "__main__":
    main()
