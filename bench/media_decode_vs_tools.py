"""Times the agent's picture and video decoders against Debian's own commands doing the same
job on the same file, each run as a whole process, alternated in one loop:

- a thumbnail of a 12-megapixel JPEG (4000 x 3000), longer side 224: media_decode_timer
  against `vipsthumbnail` (one libvips thread on both sides, as the agent runs it);
- the frame at 4 s of an 8 s 1080p H.264 video: media_decode_timer (full size) against
  `ffmpeg -ss 4 -i f -frames:v 1 -f null -`.

Prints the median wall time of each side and its peak resident memory (the largest of the
runs, measured by peak_rss), and their ratio, with the loop shared with bench/compare. The agent's side is a small program linked with all of libvips,
OpenCV and FFmpeg; `media_decode_timer start`, timed in the same loop, shows what starting it costs
before any decoding (the agent pays that once, not per file).

    /usr/bin/python3 bench/media_decode_vs_tools.py [BUILD_DIR]   (default: build/release)
    RUNS=21 to change the number of runs of each command (default 15).
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from sidebyside import Runner, build  # noqa: E402

RUNS = int(os.environ.get("RUNS", "15"))
ENV = {**os.environ, "VIPS_CONCURRENCY": "1", "OPENCV_LOG_LEVEL": "ERROR"}


def ffmpeg(*arguments):
    subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments],
                   check=True)


def compare(runner, title, ours, start, theirs):
    sides = runner.alternate({"agent": ours, "start": start, "tool": theirs}, RUNS)
    agent, tool = sides["agent"], sides["tool"]
    print(f"{title} ({RUNS} runs each, alternated)")
    for label, side in (("agent decoder", agent), ("(its start)", sides["start"]),
                        (Path(theirs[0]).name, tool)):
        print(f"  {label:<13}  median {side.median_wall() * 1000:8.1f} ms   "
              f"peak {side.peak_kib() / 1024:7.1f} MiB")
    print(f"  agent / tool   {agent.median_wall() / tool.median_wall():.2f} x time, "
          f"{agent.peak_kib() / tool.peak_kib():.2f} x memory")


def main():
    build_dir = build(sys.argv[1] if len(sys.argv) > 1 else None,
                      ["media_decode_timer", "peak_rss"])
    timer = build_dir / "bench/media_decode_timer"
    runner = Runner(build_dir / "bench/peak_rss", env=ENV)
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        picture = work / "12mp.jpg"
        video = work / "1080p.mp4"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=4000x3000", "-frames:v", "1", "-q:v", "2",
               str(picture))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=8", "-c:v", "libx264",
               "-pix_fmt", "yuv420p", str(video))
        compare(runner, "thumbnail of a 12-megapixel JPEG, longer side 224",
                [timer, "picture", picture, "224"], [timer, "start"],
                ["/usr/bin/vipsthumbnail", picture, "--size", "224x224>", "-o",
                 str(work / "thumbnail.v")])
        compare(runner, "frame at 4 s of a 1080p video",
                [timer, "frame", video, "4", "1920"], [timer, "start"],
                ["/usr/bin/ffmpeg", "-ss", "4", "-i", video, "-frames:v", "1", "-f", "null", "-"])


if __name__ == "__main__":
    main()
