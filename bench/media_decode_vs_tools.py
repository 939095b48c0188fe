"""Times the agent's picture and video decoders against Debian's own commands doing the same
job on the same file, each run as a whole process, alternated in one loop:

- a thumbnail of a 12-megapixel JPEG (4000 x 3000), longer side 224: media_decode_timer
  against `vipsthumbnail` (one libvips thread on both sides, as the agent runs it);
- the frame at 4 s of an 8 s 1080p H.264 video: media_decode_timer (full size) against
  `ffmpeg -ss 4 -i f -frames:v 1 -f null -`.

Prints the median wall time of each side and its peak resident memory (the largest of the
runs), and their ratio. The agent's side is a small program linked with all of libvips and
OpenCV; `media_decode_timer start`, timed in the same loop, shows what starting it costs
before any decoding (the agent pays that once, not per file).

    /usr/bin/python3 bench/media_decode_vs_tools.py [BUILD_DIR]   (default: build/release)
    RUNS=21 to change the number of runs of each command (default 15).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RUNS = int(os.environ.get("RUNS", "15"))
ENV = {**os.environ, "VIPS_CONCURRENCY": "1", "OPENCV_FFMPEG_LOGLEVEL": "-8",
       "OPENCV_LOG_LEVEL": "ERROR"}


def build_timer(build_dir):
    if build_dir is None:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target",
                        "media_decode_timer"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        build_dir = ROOT / "build/release"
    return Path(build_dir) / "bench/media_decode_timer"


def ffmpeg(*arguments):
    subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments],
                   check=True)


def run_once(command):
    """Wall seconds and peak resident kB of one run of `command`."""
    started = time.perf_counter()
    child = subprocess.Popen(command, env=ENV, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}")
    return elapsed, usage.ru_maxrss


def compare(title, ours, start, theirs):
    times = {"agent": [], "start": [], "tool": []}
    memory = {"agent": 0, "start": 0, "tool": 0}
    for _ in range(RUNS):
        for side, command in (("agent", ours), ("start", start), ("tool", theirs)):
            elapsed, peak = run_once(command)
            times[side].append(elapsed)
            memory[side] = max(memory[side], peak)
    agent = statistics.median(times["agent"]) * 1000
    tool = statistics.median(times["tool"]) * 1000
    start = statistics.median(times["start"]) * 1000
    print(f"{title} ({RUNS} runs each, alternated)")
    print(f"  agent decoder  median {agent:8.1f} ms   peak {memory['agent'] / 1024:7.1f} MiB")
    print(f"  (its start)    median {start:8.1f} ms   peak {memory['start'] / 1024:7.1f} MiB")
    print(f"  {theirs[0].rsplit('/', 1)[-1]:<13}  median {tool:8.1f} ms   "
          f"peak {memory['tool'] / 1024:7.1f} MiB")
    print(f"  agent / tool   {agent / tool:.2f} x time, "
          f"{memory['agent'] / memory['tool']:.2f} x memory")


def main():
    timer = build_timer(sys.argv[1] if len(sys.argv) > 1 else None)
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        picture = work / "12mp.jpg"
        video = work / "1080p.mp4"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=4000x3000", "-frames:v", "1", "-q:v", "2",
               str(picture))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=8", "-c:v", "libx264",
               "-pix_fmt", "yuv420p", str(video))
        compare("thumbnail of a 12-megapixel JPEG, longer side 224",
                [timer, "picture", picture, "224"], [timer, "start"],
                ["/usr/bin/vipsthumbnail", picture, "--size", "224x224>", "-o",
                 str(work / "thumbnail.v")])
        compare("frame at 4 s of a 1080p video",
                [timer, "frame", video, "4", "1920"], [timer, "start"],
                ["/usr/bin/ffmpeg", "-ss", "4", "-i", video, "-frames:v", "1", "-f", "null", "-"])


if __name__ == "__main__":
    main()
