"""The browser host's start-up and throughput; run inside the sandbox by browser_host.sh."""

import base64
import hashlib
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

import e2e  # noqa: E402
from native_host import (EXTENSION, ORIGIN, frame, read_frame,  # noqa: E402
                         replies_per_second)
import onnx_model  # noqa: E402
from test_browser_host import png  # noqa: E402

STARTS = 30
REPLIES = 5000
PICTURES = 500


def first_reply_seconds(command, request):
    """From the start of the process to the whole first reply (or echo)."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write(request)
    process.stdin.flush()
    read_frame(process.stdout)
    elapsed = time.perf_counter() - started
    process.stdin.close()
    process.wait()
    return elapsed


def exit_seconds(command):
    """From the start of the process to its end."""
    started = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def describe(name, samples):
    samples = sorted(samples)
    p90 = samples[int(len(samples) * 0.9) - 1]
    print(f"{name:<44} median {statistics.median(samples) * 1000:7.2f} ms   "
          f"p90 {p90 * 1000:7.2f} ms")
    return statistics.median(samples)


def main():
    e2e.require_sandbox()
    e2e.write_support_file("agent.json", json.dumps({"browserExtensionIds": [EXTENSION]}))
    model = Path(tempfile.mkdtemp()) / "colour.onnx"
    onnx_model.make_model(model)
    model_dir = e2e.SUPPORT_DIR / "image-model"
    onnx_model.commit_release(model_dir, model)
    (model_dir / "served-release.json").write_text(
        json.dumps({"sha256": hashlib.sha256(model.read_bytes()).hexdigest()}))

    status = frame({"v": 1, "id": "s", "type": "status"})
    picture = frame({"v": 1, "id": "p", "type": "classify", "format": "png",
                     "data": base64.b64encode(png(255, 0, 0, size=64)).decode()})
    check = subprocess.run([e2e.AGENT, ORIGIN], input=status, capture_output=True, check=True)
    if json.loads(check.stdout[4:])["state"] != "ready":
        raise RuntimeError("the model is not ready")

    print(f"start to first reply, {STARTS} starts each, alternated:")
    sides = {"bare": ["/bin/cat"], "host": [e2e.AGENT, ORIGIN], "usage": [e2e.AGENT, "--help"]}
    samples = {name: [] for name in sides}
    names = list(sides)
    for index in range(STARTS):
        for name in names[index % 3:] + names[:index % 3]:
            if name == "usage":
                samples[name].append(exit_seconds(sides[name]))
            else:
                samples[name].append(first_reply_seconds(sides[name], status))
    bare = describe("  bare process (cat echoing the frame)", samples["bare"])
    host = describe("  browser host, \"status\" with a ready model", samples["host"])
    # The same executable doing almost nothing: what loading it costs before any role runs.
    describe("  the agent printing its usage (to its exit)", samples["usage"])
    print(f"  host / bare: {host / bare:.1f}x")
    host = [e2e.AGENT, ORIGIN]
    print("over one pipe:")
    print(f"  \"status\":                {replies_per_second(host, status, REPLIES):10.0f} replies/s")
    print(f"  \"classify\", 64x64 PNG:   {replies_per_second(host, picture, PICTURES):10.0f} replies/s")


if __name__ == "__main__":
    main()
