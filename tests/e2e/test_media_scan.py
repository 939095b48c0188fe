"""Picture checking in the root daemon against the local family server, with a tiny
generated model committed into the model store: budgeted passes remembered across restarts,
flagged pictures never stored, scanning switched off, no usable model, a hostile folder (one
of whose files takes the decode worker over and finds no way out), a child racing the scanner
over the folder it owns (her link in its place, a file system mounted in it during a pass),
and files made to hang, swell or misdirect the decoders."""

import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from pathlib import Path

import e2e
import inotify
import onnx_model
import picture_bombs

SESSION = Path("/var/lib/brindlecove-test/session")
MODEL_ROOT = Path("/Library/Application Support/Brindlecove/image-model")
FOLDER = Path("/home/kim/Pictures")
NO_MODEL = "This computer has no picture-checking model installed, so nothing is being checked."
NOT_ACCEPTED = "Waiting for a validated safety model, so nothing on this computer is being checked."
FOLDER_GONE = ("The chosen folder is not there any more, so nothing on this computer is being "
               "checked.")
HOSTS = Path("/etc/hosts")
# The child who owns the chosen folder: not root, and nothing more.
CHILD = 4242
RACER = Path(__file__).resolve().parent.parent / "support" / "media_racer.py"
# Long enough for a sync on a loaded machine, short of the test's own timeout.
RACE_SECONDS = 50
SYNC_SECONDS = 45
# The decode worker's executable, the memory the kernel lets it have, and the most the daemon
# itself may hold around decodes it does not make.
WORKER = "brindlecove-decoder"
INSTALLED_WORKER = Path("/usr/local/libexec/brindlecove") / WORKER
WORKER_BOUND_KIB = 512 * 1024
DAEMON_BOUND_KIB = 256 * 1024
# Past this a process watched is ended by the test, so that a fault fails it rather than the
# machine.
RUNAWAY_KIB = 1536 * 1024


def png_file(width, height, depth, colour, compressed):
    """A PNG of the given header around already compressed pixel rows."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
            + chunk(b"IDAT", compressed) + chunk(b"IEND", b""))


def png(width, height, rgb):
    """A true-colour PNG of one colour."""
    row = b"\x00" + bytes(rgb) * width
    return png_file(width, height, 8, 2, zlib.compress(row * height))


def bomb_png(edge):
    """A small file that claims an edge x edge grey picture (a decompression bomb)."""
    packer = zlib.compressobj(9)
    row = b"\x00" * (1 + edge // 8)
    data = b"".join(packer.compress(row * 1000) for _ in range(edge // 1000)) + packer.flush()
    return png_file(edge, edge, 1, 0, data)


def noise_png(width, height):
    """A PNG of random pixels, stored rather than compressed: large for its size, and
    different every time."""
    rows = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
    return png_file(width, height, 8, 2, zlib.compress(rows, 0))


def ffmpeg(*arguments):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments],
                   check=True, timeout=120)


def blue(index):
    """A clean picture whose content differs from every other index."""
    return png(32, 32, (index % 200, 0, 255 - index // 200))


RED = (255, 0, 0)


def status_field(pid, name):
    """The first value of a field of /proc/PID/status, or None."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return None


def is_worker(pid):
    """Whether the process runs the decode worker, by its name or (started from a descriptor,
    which names it by number) by its executable."""
    if Path(f"/proc/{pid}/comm").read_text().strip() == WORKER[:15]:
        return True
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe")) == WORKER
    except PermissionError:
        return False


def nobody_processes(timeout=10):
    """The processes of the account nobody (which here only decode workers use) still live
    once those that were ending had time to end."""
    deadline = time.monotonic() + timeout
    while True:
        live = []
        for entry in os.scandir("/proc"):
            try:
                if (entry.name.isdigit() and status_field(entry.name, "Uid") == 65534
                        and "zombie" not in Path(f"/proc/{entry.name}/status").read_text()):
                    live.append(int(entry.name))
            except FileNotFoundError:
                pass
        if not live or time.monotonic() > deadline:
            return live
        time.sleep(0.1)


def memory_bound_kib(pid):
    """The least soft limit on the process's address space or data, in KiB; None if none."""
    bounds = []
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith(("Max address space", "Max data size")):
            soft = line[26:].split()[0]
            if soft != "unlimited":
                bounds.append(int(soft) // 1024)
    return min(bounds, default=None)


def sanitized(pid):
    """Whether the process runs with a sanitizer's runtime, which reserves memory of its own."""
    maps = Path(f"/proc/{pid}/maps").read_text()
    return "libasan" in maps or "libtsan" in maps


class ProcessWatch:
    """Samples the daemon and every decode worker while the daemon runs: each one's peak
    resident memory, a worker's user and kernel memory bound, and whether anything waits on a
    named pipe, when given (a writer's open succeeds only then). A process that runs away is
    killed."""

    def __init__(self, pipe=None):
        self.pipe = pipe
        self.daemon = None
        self.daemon_peak_kib = 0
        self.workers = {}  # pid: {"uid", "peak_kib", "bound_kib"}
        self.runaways = []
        self.pipe_read = False
        self.sanitized = False
        self.peak_kib = None  # of the daemon and the children it reaped, once it ended
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self, daemon):
        self.daemon = daemon
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join()

    def settle(self, timeout=30):
        """Waits until no running worker was last seen as root, still starting: a worker whose
        locked-down life is shorter than a sample's interval is then seen as what it became,
        while one that never leaves root is still seen as root."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and any(
                worker.get("uid") == 0 and os.path.exists(f"/proc/{pid}")
                for pid, worker in list(self.workers.items())):
            time.sleep(0.01)

    def run(self):
        while True:
            last = self.done.is_set()
            self.sample()
            self.probe_pipe()
            if last:
                return
            self.done.wait(0.05)

    def sample(self):
        for entry in os.scandir("/proc"):
            if not entry.name.isdigit():
                continue
            pid = int(entry.name)
            try:
                if pid == self.daemon:
                    self.sanitized = self.sanitized or sanitized(pid)
                    self.daemon_peak_kib = max(self.daemon_peak_kib,
                                               status_field(pid, "VmHWM") or 0)
                elif is_worker(pid):
                    self.sample_worker(pid)
                else:
                    continue
                if (status_field(pid, "VmRSS") or 0) > RUNAWAY_KIB:
                    os.kill(pid, signal.SIGKILL)
                    self.runaways.append(pid)
            except (FileNotFoundError, ProcessLookupError):
                pass

    def sample_worker(self, pid):
        worker = self.workers.setdefault(pid, {"peak_kib": 0, "bound_kib": None})
        worker["uid"] = status_field(pid, "Uid")
        worker["peak_kib"] = max(worker["peak_kib"], status_field(pid, "VmHWM") or 0)
        bound = memory_bound_kib(pid)
        if bound is not None:
            worker["bound_kib"] = min(bound, worker["bound_kib"] or bound)

    def __str__(self):
        return (f"peaks in KiB: daemon {self.daemon_peak_kib}, with the children it reaped "
                f"{self.peak_kib}; workers {self.workers}; killed by the test as runaways "
                f"{self.runaways}; pipe read {self.pipe_read}")

    def probe_pipe(self):
        if not self.pipe:
            return
        try:
            os.close(os.open(self.pipe, os.O_WRONLY | os.O_NONBLOCK))
            self.pipe_read = True
        except OSError:
            pass


def mount(folder):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)], check=True)


class MountWhenListed:
    """A watch for MediaScanTest.sync: as soon as the daemon opens the folder to list it, stops
    the daemon, mounts a tmpfs holding the files given on the folder, and lets it go on. The
    walk keeps its listing, and the mount postdates the mount table it read. Leaves in `opened`
    what was opened on the mount afterwards."""

    def __init__(self, folder, files):
        self.folder = folder
        self.files = files
        self.mounted = False
        self.opened = None
        self.listing = inotify.Watch(folder, inotify.IN_OPEN)
        self.thread = None
        self.on_mount = None

    def start(self, daemon):
        self.thread = threading.Thread(target=self.run, args=(daemon,), daemon=True)
        self.thread.start()

    def run(self, daemon):
        if not self.listing.events(timeout=SYNC_SECONDS):
            return
        os.kill(daemon, signal.SIGSTOP)
        try:
            mount(self.folder)
            for name, content in self.files.items():
                (self.folder / name).write_bytes(content)
            self.on_mount = inotify.Watch(self.folder, inotify.IN_OPEN)
            self.mounted = True
        finally:
            os.kill(daemon, signal.SIGCONT)

    def settle(self):
        pass

    def stop(self):
        self.thread.join()
        self.listing.close()
        if self.on_mount:
            self.opened = self.on_mount.events(timeout=0)
            self.on_mount.close()
            self.on_mount = None


class MediaScanTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        e2e.forget_agent_files(SESSION)
        for name in ("media-scan.json", "pending-findings.json"):
            e2e.support_path(name).unlink(missing_ok=True)
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        configured = e2e.run_agent("configure", "--api", self.server.base_url)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        self.token = e2e.enroll(self.server, SESSION)
        FOLDER.mkdir(parents=True, exist_ok=True)
        self.sha = None

    def install_model(self):
        folder = Path(tempfile.mkdtemp())
        model = onnx_model.make_model(folder / "model.onnx")
        onnx_model.commit_release(MODEL_ROOT, model)
        self.sha = hashlib.sha256(Path(model).read_bytes()).hexdigest()

    def scan_settings(self, enabled=True, accepted=True, folder=FOLDER, photos=True, videos=True):
        settings = {"scan_enabled": enabled, "check_photos": photos, "check_videos": videos,
                    "scan_folder": str(folder), "version": 7,
                    "model_state": "accepted" if accepted else "model_not_ready"}
        if accepted and self.sha:
            settings["model_release"] = {"sha256": self.sha}
        self.server.set_scan_settings(settings)

    def sync(self, timeout=240, watch=None):
        """Starts the daemon for one sync and stops it; the round's two reports. A watch, when
        given, is started on the daemon and stopped once it ended."""
        before = len(self.server.requests_to("POST", "/device-session/heartbeat"))
        # A sanitizer build keeps freed memory aside for a while, which is no memory it holds.
        daemon = e2e.Daemon({"BRINDLECOVE_SESSION_PATH": str(SESSION),
                             "ASAN_OPTIONS": ":".join(filter(None, [
                                 os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        if watch:
            watch.start(daemon.process.pid)
            self.addCleanup(watch.stop)
        try:
            self.server.wait_for("POST", "/device-session/heartbeat", count=before + 1,
                                 timeout=timeout)
        except Exception:
            self.fail(f"no heartbeat within {timeout} s; the daemon "
                      + ("is stuck" if daemon.process.poll() is None
                         else f"ended with status {daemon.process.returncode}")
                      + (f"; {watch}" if watch else ""))
        self.assertIsNone(daemon.process.poll(), "the daemon ended")
        if watch:
            watch.settle()
        status, out, err = daemon.stop()
        if watch:
            watch.stop()
            watch.peak_kib = daemon.peak_kib
        self.assertEqual(status, 0, err)
        findings = self.server.requests_to("POST", "/device-session/media-findings")
        reports = self.server.requests_to("POST", "/device-session/scan-settings")
        return (findings[-1].json() if findings else None), reports[-1].json()

    def child_folder(self, name, files=None):
        """A folder of the chosen one that the child owns, with her `files` (name: content)."""
        folder = FOLDER / name
        folder.mkdir()
        os.chown(folder, CHILD, CHILD)
        for file_name, content in (files or {}).items():
            (folder / file_name).write_bytes(content)
            os.chown(folder / file_name, CHILD, CHILD)
        return folder

    def race(self, *arguments):
        """Starts the racer as the child, bounded in time, and waits until it races."""
        for path in Path(arguments[1]).iterdir():
            os.chown(path, CHILD, CHILD, follow_symlinks=False)
        racer = subprocess.Popen(
            ["setpriv", f"--reuid={CHILD}", f"--regid={CHILD}", "--clear-groups",
             sys.executable, str(RACER), *map(str, arguments)],
            stdout=subprocess.PIPE, text=True)

        def stop():
            if racer.poll() is None:
                racer.kill()
            racer.wait()
            racer.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(racer.stdout.readline(), "ready\n")
        return racer

    def assert_no_path_sent(self, folder):
        """No file of the scanned folder is named to the server."""
        for request in self.server.requests():
            self.assertNotIn(str(folder) + "/", request.body or "", request.route)

    def test_passes_are_budgeted_and_remembered_across_restarts(self):
        self.install_model()
        clean = FOLDER / "clean"
        clean.mkdir()
        for index in range(100):
            (clean / f"p{index:03}.png").write_bytes(blue(index))
        self.scan_settings(folder=clean)
        expected = [(40, {"budget": 60}, False), (40, {"budget": 20}, False), (20, {}, True),
                    (0, {"already_seen": 100}, True)]
        for looked, skipped, finished in expected:
            findings, report = self.sync()
            self.assertEqual(findings["files_scanned"], looked)
            self.assertEqual(findings["skipped"], skipped)
            self.assertEqual(findings["finished"], finished)
            self.assertEqual(findings["findings"], [])
            self.assertEqual(findings["model_name"], "Colour test model")
            self.assertTrue(report["supports_media_scan"])
            self.assertEqual(report["applied_version"], 7)
            self.assertNotIn("last_error", report)
        self.assertEqual(json.loads(e2e.read_support_file("media-scan.json"))["scanned_total"], 100)
        self.assert_no_path_sent(clean)

    def test_red_pictures_are_never_stored(self):
        self.install_model()
        mixed = FOLDER / "mixed"
        mixed.mkdir()
        for index in range(3):
            (mixed / f"red{index}.png").write_bytes(png(32, 32, (255, index, 0)))
            (mixed / f"blue{index}.png").write_bytes(blue(index))
        self.scan_settings(folder=mixed)
        for _ in range(2):
            findings, _ = self.sync()
            self.assertEqual(findings["skipped"].get("not_stored"), 3)
            self.assertEqual(findings["findings"], [])
        self.assertIsNone(e2e.read_support_file("pending-findings.json"))
        self.assert_no_path_sent(mixed)

    def test_flagged_pictures_that_cannot_be_stored_use_up_the_pass(self):
        self.install_model()
        flagged = FOLDER / "flagged"
        flagged.mkdir()
        for index in range(120):
            (flagged / f"red{index:03}.png").write_bytes(png(32, 32, (255, index, 0)))
        self.scan_settings(folder=flagged)
        findings, _ = self.sync()
        self.assertEqual(findings["files_scanned"], 0)
        self.assertEqual(findings["skipped"], {"not_stored": 40, "budget": 80})
        self.assertFalse(findings["finished"])
        self.assertEqual(findings["findings"], [])

    def test_scanning_off_forgets_and_the_served_release_follows_the_server(self):
        self.install_model()
        (FOLDER / "one.png").write_bytes(blue(1))
        self.scan_settings()
        self.sync()
        served = json.loads((MODEL_ROOT / "served-release.json").read_text())
        self.assertEqual(served, {"sha256": self.sha})
        self.assertEqual(json.loads(e2e.read_support_file("media-scan.json"))["scanned_total"], 1)

        e2e.write_support_file("pending-findings.json", "[]")
        self.scan_settings(enabled=False, accepted=False)
        findings, report = self.sync()
        self.assertEqual(len(self.server.requests_to("POST", "/device-session/media-findings")), 1)
        memory = json.loads(e2e.read_support_file("media-scan.json"))
        self.assertEqual(memory["scanned_total"], 0)
        self.assertEqual(memory["seen"], [])
        self.assertIsNone(e2e.read_support_file("pending-findings.json"))
        self.assertFalse((MODEL_ROOT / "served-release.json").exists())

    def test_without_a_model_nothing_is_checked(self):
        self.scan_settings()
        findings, report = self.sync()
        self.assertIsNone(findings)
        self.assertFalse(report["supports_media_scan"])
        self.assertEqual(report["last_error"], NO_MODEL)

    def test_a_model_not_yet_accepted_waits(self):
        self.install_model()
        self.scan_settings(accepted=False)
        findings, report = self.sync()
        self.assertIsNone(findings)
        self.assertTrue(report["supports_media_scan"])
        self.assertEqual(report["last_error"], NOT_ACCEPTED)

    def test_a_hostile_folder_cannot_stop_the_daemon(self):
        self.install_model()
        # One file takes the worker's picture decoder over and makes it try to start a process
        # that outlives the worker and to send a datagram here.
        shutil.copyfile(os.environ["BRINDLECOVE_ESCAPING_DECODER"], INSTALLED_WORKER)
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.setblocking(False)
        hostile = FOLDER / "hostile"
        hostile.mkdir()
        os.mkfifo(hostile / "pipe.jpg")
        os.symlink("/etc/passwd", hostile / "x.jpg")
        os.symlink("loop-b", hostile / "loop-a")
        os.symlink("loop-a", hostile / "loop-b")
        os.symlink(".", hostile / "self")
        deep = hostile
        for level in range(9):
            deep = deep / f"level{level}"
        deep.mkdir(parents=True)
        (deep / "deep.png").write_bytes(blue(9))
        (hostile / "bomb.png").write_bytes(bomb_png(60000))
        (hostile / "broken.mp4").write_bytes(b"\x00\x00\x00\x18ftypmp42" + os.urandom(4096))
        (hostile / "fine.png").write_bytes(blue(2))
        port = listener.getsockname()[1]
        (hostile / "escape.png").write_bytes(blue(3) + f"escape-probe-port:{port}".encode())
        self.scan_settings(folder=hostile)
        findings, report = self.sync()
        self.assertTrue(report["supports_media_scan"])
        self.assertEqual(findings["findings"], [])
        self.assertGreaterEqual(findings["files_scanned"], 1)
        self.assert_no_path_sent(hostile)
        # The probe answers red once it has tried: flagged, and never stored.
        self.assertEqual(findings["skipped"].get("not_stored"), 1, "the probe never ran")
        with self.assertRaises(BlockingIOError, msg="a datagram got out"):
            listener.recv(64)
        self.assertEqual(nobody_processes(), [], "a process of the worker outlived it")

    def test_a_picture_truncated_while_it_is_decoded_cannot_kill_the_daemon(self):
        self.install_model()
        folder = self.child_folder("truncated")
        for index in range(10):
            ffmpeg("-f", "lavfi", "-i", f"testsrc2=s=2000x2000,hue=h={index * 30}",
                   "-frames:v", "1", str(folder / f"g{index}.gif"))
        self.scan_settings(folder=folder)
        self.race("truncate", folder, RACE_SECONDS)
        findings, report = self.sync(timeout=SYNC_SECONDS)
        self.assertNotIn("last_error", report)
        self.assertTrue(findings["finished"])
        self.assertEqual(findings["files_scanned"] + sum(findings["skipped"].values()), 10)
        self.assert_no_path_sent(folder)

    def test_named_pipes_swapped_for_videos_cannot_hold_up_the_sync(self):
        self.install_model()
        folder = self.child_folder("videos")
        clip = Path(tempfile.mkdtemp()) / "clip.mp4"
        ffmpeg("-f", "lavfi", "-i", "color=c=blue:s=64x48:r=25:d=2", "-c:v", "mpeg4", str(clip))
        for index in range(20):
            ffmpeg("-i", str(clip), "-c", "copy", "-metadata", f"comment={index}",
                   str(folder / f"v{index:02}.mp4"))
        self.scan_settings(folder=folder)
        self.race("fifo", folder, RACE_SECONDS)
        findings, report = self.sync(timeout=SYNC_SECONDS)
        self.assertNotIn("last_error", report)
        self.assertTrue(findings["finished"])
        # The parent blocks a site; the next sync, raced the same way, puts it in place.
        self.server.set_plan({"default_app_action": "allow",
                              "web": {"enabled": True, "blocked_domains": ["games.example"],
                                      "safe_search": False}})
        self.sync(timeout=SYNC_SECONDS)
        self.assertIn("games.example", HOSTS.read_text())

    def test_links_swapped_in_never_open_a_file_outside_the_folder(self):
        self.install_model()
        secret = SESSION.parent / "secret.png"
        secret.write_bytes(noise_png(700, 700))
        secret.chmod(0o600)
        folder = self.child_folder("links")
        for index in range(20):
            (folder / f"p{index:02}.png").write_bytes(noise_png(700, 700))
        self.scan_settings(folder=folder)
        with inotify.Watch(secret, inotify.IN_OPEN) as watch:
            self.race("link", folder, secret, RACE_SECONDS)
            findings, report = self.sync(timeout=SYNC_SECONDS)
            self.assertNotIn("last_error", report)
            self.assertTrue(findings["finished"])
            self.assertEqual(watch.events(timeout=0), [], "the file outside was opened")

    def test_files_made_to_hang_swell_or_misdirect_the_decoders_are_unreadable(self):
        self.install_model()
        # A video readable only by root, and a named pipe, outside the folder.
        secret = Path("/root/secret")
        secret.mkdir(mode=0o700, exist_ok=True)
        private = secret / "private.ts"
        ffmpeg("-f", "lavfi", "-i", "color=c=red:s=64x48:r=25:d=2", "-c:v", "mpeg2video",
               "-f", "mpegts", str(private))
        private.chmod(0o600)
        pipe = SESSION.parent / "stream.ts"
        pipe.unlink(missing_ok=True)
        os.mkfifo(pipe)
        # Two ordinary pictures around the hostile files, which the walk takes in name order.
        hostile = {"a-pipe.mp4": picture_bombs.playlist(pipe),
                   "b-private.mp4": picture_bombs.playlist(private),
                   "c-huge.mkv": picture_bombs.png_video(16000, 16000, 3),
                   "c-small.mkv": picture_bombs.png_video(16000, 16000, 3, stated=(64, 48)),
                   "d-liar.heic": picture_bombs.heif_grid(15872, 15872, stated=(64, 64),
                                                          one_tile=True),
                   "e-frames.webp": picture_bombs.animated_webp(320_000),
                   "f-scans.jpg": picture_bombs.repeated_scan_jpeg(10000, 10000, 30_000)}
        folder = self.child_folder("made", {"0-first.png": blue(1), **hostile,
                                            "z-last.png": blue(2)})
        self.scan_settings(folder=folder)
        watch = ProcessWatch(pipe)
        with inotify.Watch(private) as private_opened, inotify.Watch(pipe) as pipe_opened:
            findings, report = self.sync(timeout=SYNC_SECONDS, watch=watch)
            print(f"\n{watch}\n{findings}", file=sys.stderr)
            self.assertEqual(private_opened.events(timeout=0), [], "the root-only file opened")
            self.assertEqual(pipe_opened.events(timeout=0), [], "the pipe was opened")
        self.assertFalse(watch.pipe_read, f"something waited to read the pipe; {watch}")
        self.assertEqual(watch.runaways, [], f"a process ran away with the memory; {watch}")

        self.assertNotIn("last_error", report)
        self.assertTrue(findings["finished"])
        self.assertEqual(findings["findings"], [])
        self.assertEqual(findings["files_scanned"], 2, findings["skipped"])
        skipped = findings["skipped"]
        self.assertEqual(sum(skipped.values()), len(hostile), skipped)
        self.assertLessEqual(set(skipped), {"unreadable", "unsupported"})
        self.assertGreaterEqual(skipped.get("unreadable", 0), 3, "the pictures")

        # One worker serves the pass: every file here shows what it is in its header, so none
        # is left to the worker's limits, which would end it.
        self.assertEqual(len(watch.workers), 1, f"a decode ended its worker; {watch}")
        self.assert_decoded_within_bounds(watch)

    def test_a_video_within_the_pixel_cap_but_past_the_worker_memory_is_unreadable(self):
        self.install_model()
        # Frames of 16-bit RGBA: 800 MB each to decode, whatever the pixel count allows.
        folder = self.child_folder(
            "deep", {"deep.mkv": picture_bombs.png_video(9984, 9984, 3, sample_bytes=2),
                     "z-last.png": blue(3)})
        self.scan_settings(folder=folder)
        watch = ProcessWatch()
        findings, report = self.sync(timeout=SYNC_SECONDS, watch=watch)
        print(f"\n{watch}\n{findings}", file=sys.stderr)
        self.assertEqual(watch.runaways, [], f"a process ran away with the memory; {watch}")
        self.assertNotIn("last_error", report)
        self.assertTrue(findings["finished"])
        self.assertEqual(findings["files_scanned"], 1, findings["skipped"])
        self.assertEqual(findings["skipped"], {"unreadable": 1})
        self.assertTrue(watch.workers, "no decode worker was seen")
        self.assert_decoded_within_bounds(watch)

    def test_the_chosen_folder_is_reached_through_roots_links_only(self):
        self.install_model()
        # Root-only pictures the child would have the daemon look at.
        private = Path("/root/private")
        private.mkdir(mode=0o700, exist_ok=True)
        (private / "red.png").write_bytes(png(32, 32, RED))
        (private / "red.png").chmod(0o600)
        # The parent chose the child's camera folder through a link of root's.
        home = self.child_folder("kim")
        camera = home / "camera"
        camera.mkdir()
        (camera / "blue.png").write_bytes(blue(1))
        (camera / "red.png").write_bytes(png(32, 32, RED))
        for path in (camera, *camera.iterdir()):
            os.chown(path, CHILD, CHILD)
        chosen = Path("/srv/photos")
        chosen.parent.mkdir(exist_ok=True)
        chosen.unlink(missing_ok=True)
        chosen.symlink_to(camera)
        self.scan_settings(folder=chosen)
        findings, report = self.sync(timeout=SYNC_SECONDS)
        self.assertNotIn("last_error", report)
        self.assertEqual(report["applied_version"], 7)
        self.assertEqual(findings["files_scanned"], 1)
        self.assertEqual(findings["skipped"], {"not_stored": 1})
        memory = e2e.read_support_file("media-scan.json")
        passes = len(self.server.requests_to("POST", "/device-session/media-findings"))

        # The child renames her folder away and puts a link of hers in its place: the folder
        # is not there, and no pass is made.
        os.rename(camera, home / "camera-moved")
        for target in (private, Path("/")):
            with self.subTest(link=str(target)):
                camera.unlink(missing_ok=True)
                camera.symlink_to(target)
                os.chown(camera, CHILD, CHILD, follow_symlinks=False)
                with inotify.Watch(private) as private_opened, inotify.Watch("/") as top_opened:
                    _, report = self.sync(timeout=SYNC_SECONDS)
                    self.assertEqual(private_opened.events(timeout=0), [], "a root-only file")
                    self.assertNotIn("", [name for _, name in top_opened.events(timeout=0)],
                                     "/ was listed")
                self.assertEqual(report["applied_version"], 0)
                self.assertEqual(report["last_error"], FOLDER_GONE)
                self.assertEqual(
                    len(self.server.requests_to("POST", "/device-session/media-findings")), passes)
                self.assertEqual(e2e.read_support_file("media-scan.json"), memory)

    def test_a_file_system_mounted_in_the_folder_is_not_entered(self):
        self.install_model()
        folder = self.child_folder("mounts")
        for index in range(5):
            (folder / f"blue{index}.png").write_bytes(blue(index))
        disk = folder / "disk"
        disk.mkdir()
        mount(disk)
        self.addCleanup(subprocess.run, ["umount", "-l", str(disk)])
        (disk / "red.png").write_bytes(png(32, 32, RED))
        # A folder whose pictures get a file system of red ones over them once the walk has
        # listed it, as an automounter or a FUSE mount of the child's would.
        later = folder / "later"
        later.mkdir()
        names = [f"p{index}.png" for index in range(4)]
        for index, name in enumerate(names):
            (later / name).write_bytes(blue(10 + index))
        mounter = MountWhenListed(later, {name: png(32, 32, RED) for name in names})
        self.addCleanup(subprocess.run, ["umount", "-l", str(later)])
        self.scan_settings(folder=folder)
        with inotify.Watch(disk) as disk_opened:
            findings, report = self.sync(timeout=SYNC_SECONDS, watch=mounter)
            self.assertEqual(disk_opened.events(timeout=0), [], "the mounted file system")
        self.assertTrue(mounter.mounted, "the walk never listed the folder")
        self.assertEqual(mounter.opened, [], "the file system mounted during the walk")
        self.assertNotIn("last_error", report)
        self.assertEqual(findings["files_scanned"], 5)
        self.assertEqual(findings["skipped"], {"unreadable": 1 + len(names)})

    def test_a_still_video_of_a_flagged_picture_is_flagged(self):
        """One picture shown for the whole of a video with sound, as phones and editors export
        a still: each moment sampled shows it, so a red one is flagged and a blue one looked
        at."""
        self.install_model()
        folder = self.child_folder("still")
        for colour in ("red", "blue"):
            ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:s=64x48:r=1/30:d=30", "-f", "lavfi",
                   "-i", "anullsrc=r=8000:cl=mono", "-t", "30", "-c:v", "libx264", "-c:a", "aac",
                   str(folder / f"{colour}.mp4"))
        self.scan_settings(folder=folder)
        findings, report = self.sync(timeout=SYNC_SECONDS)
        self.assertNotIn("last_error", report)
        self.assertEqual(findings["files_scanned"], 1)
        self.assertEqual(findings["skipped"], {"not_stored": 1})

    def test_a_flagged_video_that_ends_in_a_frame_too_costly_to_decode_is_flagged(self):
        """Red frames, then at the last moment sampled one past the worker's memory: the frames
        judged before it flag the video, which cannot hide behind its own ending."""
        self.install_model()
        frames = [(second, png(32, 32, RED)) for second in range(10)]
        frames.append((9.5, picture_bombs.black_png(9984, 9984, sample_bytes=2)))
        folder = self.child_folder(
            "late", {"late.mkv": picture_bombs.matroska_video(frames, (32, 32), 10),
                     "z-last.png": blue(4)})
        self.scan_settings(folder=folder)
        watch = ProcessWatch()
        findings, report = self.sync(timeout=SYNC_SECONDS, watch=watch)
        self.assertNotIn("last_error", report)
        self.assertEqual(findings["files_scanned"], 1, findings["skipped"])
        self.assertEqual(findings["skipped"], {"not_stored": 1})
        self.assert_decoded_within_bounds(watch)

    def test_a_video_written_over_while_it_is_judged_is_judged_again(self):
        self.install_model()
        folder = self.child_folder("rewritten")
        red = folder / "clip.mp4"
        ffmpeg("-f", "lavfi", "-i", "color=c=red:s=64x48:r=25:d=4", "-c:v", "mpeg4", str(red))
        red_bytes = red.read_bytes()
        clean = Path(tempfile.mkdtemp()) / "clean.mp4"
        ffmpeg("-f", "lavfi", "-i", "color=c=blue:s=64x48:r=25:d=4", "-c:v", "mpeg4", str(clean))
        clean.chmod(0o644)
        clean.parent.chmod(0o755)
        self.scan_settings(folder=folder)
        racer = self.race("rewrite", folder, "clip.mp4", clean, RACE_SECONDS)
        findings, report = self.sync(timeout=SYNC_SECONDS)
        self.assertEqual(racer.stdout.readline(), "rewritten\n")
        self.assertNotIn("last_error", report)
        self.assertEqual(findings["skipped"], {"unreadable": 1})
        red_hash = hashlib.sha256(red_bytes).hexdigest()
        self.assertNotIn(red_hash, e2e.read_support_file("media-scan.json").decode())

        # Written back, the flagged video is judged again rather than passed as seen.
        red.write_bytes(red_bytes)
        findings, report = self.sync(timeout=SYNC_SECONDS)
        self.assertEqual(findings["skipped"], {"not_stored": 1})

    def assert_decoded_within_bounds(self, watch):
        """The daemon decoded nothing itself; each worker ran as nobody, held by the kernel
        to its memory."""
        self.assertLessEqual(watch.daemon_peak_kib, DAEMON_BOUND_KIB, watch)
        for pid, worker in watch.workers.items():
            with self.subTest(worker=pid):
                self.assertNotEqual(worker["uid"], 0)
                if not watch.sanitized:
                    self.assertIsNotNone(worker["bound_kib"], "no memory limit")
                    self.assertLessEqual(worker["bound_kib"], WORKER_BOUND_KIB)
                    self.assertLessEqual(worker["peak_kib"], WORKER_BOUND_KIB)
        if not watch.sanitized:
            # Every worker the daemon reaped included, however briefly it lived.
            self.assertLessEqual(watch.peak_kib, WORKER_BOUND_KIB, watch)


if __name__ == "__main__":
    unittest.main()
