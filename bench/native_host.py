"""The browser's native-messaging host from its start to its first reply, beside a bare process
(`cat`, which sends the same frame back) started and asked the same way, alternated round by
round inside the sandbox (bench/compare starts it there). Both go through peak_rss, which
also measures each one's peak resident memory. The host has no picture model installed: the
request is a status question, which it answers with the reason. Prints one JSON object.

    python3 bench/native_host.py PEAK_RSS ROUNDS
"""

import json
import struct
import subprocess
import sys
import tempfile
import time

import e2e

EXTENSION = "k" * 32
ORIGIN = f"chrome-extension://{EXTENSION}/"
STATUS = json.dumps({"v": 1, "id": "s1", "type": "status"}).encode()


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            raise RuntimeError("the process ended before its reply")
        data += chunk
    return data


def first_reply(peak_rss, command):
    """Seconds from the start to the whole first reply frame, and the peak resident KiB."""
    with tempfile.NamedTemporaryFile("r") as figures:
        started = time.perf_counter()
        process = subprocess.Popen([peak_rss, figures.name, *command], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        process.stdin.write(struct.pack("=I", len(STATUS)) + STATUS)
        process.stdin.flush()
        (length,) = struct.unpack("=I", read_exactly(process.stdout, 4))
        read_exactly(process.stdout, length)
        took = time.perf_counter() - started
        process.stdin.close()
        process.stdout.read()
        if process.wait(timeout=60) != 0:
            raise RuntimeError(f"{command[0]} ended with {process.returncode}")
        peak = int(figures.read().split()[1])
    return took, peak


def main():
    e2e.require_sandbox()
    peak_rss, rounds = sys.argv[1], int(sys.argv[2])
    e2e.write_support_file("agent.json", json.dumps({"browserExtensionIds": [EXTENSION]}))
    sides = {"host": [e2e.AGENT, ORIGIN], "bare": ["/bin/cat"]}
    results = {name: [] for name in sides}
    for name, command in sides.items():  # warm the page cache
        first_reply(peak_rss, command)
    names = list(sides)
    for index in range(rounds):
        for name in names[index % 2:] + names[:index % 2]:
            results[name].append(first_reply(peak_rss, sides[name]))
    print(json.dumps(results))


if __name__ == "__main__":
    main()
