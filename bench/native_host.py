"""The browser's native-messaging host inside the sandbox (bench/compare starts it there), every
process through peak_rss, which also measures its peak resident memory. Prints one JSON
object.

- From its start to its first reply to a status question, with no picture model installed
  (it answers with the reason) and with a model installed, accepted and ready (it answers
  "ready"), beside a bare process (`cat`, which sends the same frame back) started and asked
  the same way; the three alternated round by round. The model folder is put in place or
  moved aside between runs, untimed.
- Picture checks per second through the host (a started host, one pipe, the requests written
  on a thread while the replies are read; start-up and the first check, which starts the
  decode worker, not counted) at 224x224 and 4000x3000 JPEG, beside picture_check_reference
  (libvips thumbnail and a bare OpenCV DNN forward of the same model at the same input size,
  in one process, start-up and model load not counted), alternated round by round. The host's
  memory is its own high-water mark plus its decode worker's (VmHWM of each, read after the
  last reply while both still run); the time from the start to the first check's reply is
  kept too.

    python3 bench/native_host.py PEAK_RSS ROUNDS REFERENCE

BRINDLECOVE_MODEL_RELEASE_TOOL names bc-model-release, which commits the model to the store.
"""

import base64
import hashlib
import json
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import e2e
import onnx_model
from sidebyside import Runner

EXTENSION = "k" * 32
ORIGIN = f"chrome-extension://{EXTENSION}/"
STATUS = json.dumps({"v": 1, "id": "s1", "type": "status"}).encode()
MODEL_DIR = e2e.SUPPORT_DIR / "image-model"
AWAY = e2e.SUPPORT_DIR / "image-model.away"
INPUT_SIZE = 224
PICTURES = [(224, 224, 200), (4000, 3000, 12)]  # width, height, checks a run


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            raise RuntimeError("the process ended before its reply")
        data += chunk
    return data


def first_reply(peak_rss, command, expect=None):
    """Seconds from the start to the whole first reply frame, and the peak resident KiB."""
    with tempfile.NamedTemporaryFile("r") as figures:
        started = time.perf_counter()
        process = subprocess.Popen([peak_rss, figures.name, *command], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        process.stdin.write(struct.pack("=I", len(STATUS)) + STATUS)
        process.stdin.flush()
        (length,) = struct.unpack("=I", read_exactly(process.stdout, 4))
        reply = read_exactly(process.stdout, length)
        took = time.perf_counter() - started
        if expect and json.loads(reply).get("state") != expect:
            raise RuntimeError(f"the host answered {reply!r}, not {expect}")
        process.stdin.close()
        process.stdout.read()
        if process.wait(timeout=60) != 0:
            raise RuntimeError(f"{command[0]} ended with {process.returncode}")
        peak = int(figures.read().split()[1])
    return took, peak


def frame(message):
    body = json.dumps(message).encode()
    return struct.pack("=I", len(body)) + body


def read_frame(stream):
    (length,) = struct.unpack("=I", read_exactly(stream, 4))
    return read_exactly(stream, length)


def replies_per_second(command, request, count, first_state=None, before_end=None):
    """Replies per second to `count` copies of `request` written on one pipe by a thread while
    the replies are read, after a first one that waits for the start (and, given
    `first_state`, must answer with it). Given `before_end`, it is called with the process
    after the last reply, before its input is closed (so that it still runs)."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write(request)
    process.stdin.flush()
    first = json.loads(read_frame(process.stdout))  # start-up is not part of the rate
    replies_per_second.first_reply = time.perf_counter() - started
    if first_state and first.get("state") != first_state:
        raise RuntimeError(f"the host answered {first}, not {first_state}")

    def feed():
        for _ in range(count):
            process.stdin.write(request)
        process.stdin.flush()

    writer = threading.Thread(target=feed)
    started = time.perf_counter()
    writer.start()
    for _ in range(count):
        read_frame(process.stdout)
    elapsed = time.perf_counter() - started
    writer.join()
    if before_end:
        before_end(process)
    process.stdin.close()
    if process.wait(timeout=60) != 0:
        raise RuntimeError(f"{command[0]} ended with {process.returncode}")
    return count / elapsed


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            status = (entry / "status").read_text()
        except OSError:
            continue
        for line in status.splitlines():
            if line.startswith("PPid:"):
                if int(line.split()[1]) == pid:
                    found.append(int(entry.name))
                break
    return found


def high_water_kib(pid):
    """The process's peak resident memory so far (VmHWM), in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmHWM for process {pid}")


def checks_per_second(peak_rss, picture, count):
    """Picture checks per second through the host; the peak resident KiB of the host and its
    decode worker together, of each alone, and the seconds from the start to the first
    check's reply (the host's start, the model's load and the worker's start included)."""
    request = frame({"v": 1, "id": "p", "type": "classify", "format": "jpeg",
                     "data": base64.b64encode(picture.read_bytes()).decode()})
    peaks = {}

    def measure(process):
        # peak_rss -> the host -> its decode worker(s); both still run here.
        [host] = children(process.pid)
        workers = children(host)
        if len(workers) != 1:
            raise RuntimeError(f"the host runs {len(workers)} decode workers, not one")
        peaks["host"] = high_water_kib(host)
        peaks["worker"] = high_water_kib(workers[0])

    # Through peak_rss, started as the reference is; its figure is not used: once the host
    # reaps its worker, the kernel reports the larger of the two peaks, not their sum.
    with tempfile.NamedTemporaryFile("r") as figures:
        rate = replies_per_second([peak_rss, figures.name, e2e.AGENT, ORIGIN], request, count,
                                  "ok", measure)
    first = replies_per_second.first_reply
    return rate, peaks["host"] + peaks["worker"], peaks["host"], peaks["worker"], first


def reference_checks(peak_rss, reference, model, picture, count):
    with tempfile.NamedTemporaryFile("r") as figures:
        done = subprocess.run([peak_rss, figures.name, reference, "check", model, str(INPUT_SIZE),
                               picture, str(count)], capture_output=True, text=True, check=True)
        peak = int(figures.read().split()[1])
    return float(done.stdout.split()[0]), peak


def model_installed(installed):
    """Puts the model folder in place or moves it aside."""
    if installed and AWAY.exists():
        AWAY.rename(MODEL_DIR)
    elif not installed and MODEL_DIR.exists():
        MODEL_DIR.rename(AWAY)


def alternate(sides, rounds):
    """name -> each round's result; the order turns round by round after one untimed run."""
    return {name: side.runs for name, side in Runner(None).alternate(sides, rounds).items()}


def main():
    e2e.require_sandbox()
    peak_rss, rounds, reference = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    e2e.write_support_file("agent.json", json.dumps({"browserExtensionIds": [EXTENSION]}))
    scratch = Path(tempfile.mkdtemp())
    model = scratch / "model.onnx"
    onnx_model.make_model(model, input_size=INPUT_SIZE)
    onnx_model.commit_release(MODEL_DIR, model, input_size=INPUT_SIZE)
    (MODEL_DIR / "served-release.json").write_text(
        json.dumps({"sha256": hashlib.sha256(model.read_bytes()).hexdigest()}))

    def start(installed, expect):
        def run():
            model_installed(installed)
            return first_reply(peak_rss, [e2e.AGENT, ORIGIN], expect)
        return run

    def bare():
        return first_reply(peak_rss, ["/bin/cat"])

    results = {"start": alternate({"host": start(False, "unavailable"),
                                   "host with model": start(True, "ready"),
                                   "bare": bare}, rounds)}
    model_installed(True)
    pictures = {}
    for width, height, count in PICTURES:
        picture = scratch / f"{width}x{height}.jpg"
        subprocess.run([reference, "jpeg", picture, str(width), str(height)], check=True)
        pictures[f"{width}x{height}"] = {"bytes": picture.stat().st_size, **alternate({
            "host": lambda: checks_per_second(peak_rss, picture, count),
            "reference": lambda: reference_checks(peak_rss, reference, model, picture, count),
        }, rounds)}
    results["checks"] = pictures
    results["input_size"] = INPUT_SIZE
    shutil.rmtree(scratch)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
