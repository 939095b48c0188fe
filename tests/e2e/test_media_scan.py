"""Picture checking in the root daemon against the local family server, with a tiny
generated model committed into the model store: budgeted passes remembered across restarts,
flagged pictures never stored, scanning switched off, no usable model, a hostile folder, and
a child racing the scanner over the folder it owns."""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import e2e
import inotify
import onnx_model

SESSION = Path("/var/lib/brindlecove-test/session")
MODEL_ROOT = Path("/Library/Application Support/Brindlecove/image-model")
FOLDER = Path("/home/kim/Pictures")
NO_MODEL = "This computer has no picture-checking model installed, so nothing is being checked."
NOT_ACCEPTED = "Waiting for a validated safety model, so nothing on this computer is being checked."
HOSTS = Path("/etc/hosts")
# The child who owns the chosen folder: not root, and nothing more.
CHILD = 4242
RACER = Path(__file__).resolve().parent.parent / "support" / "media_racer.py"
# Long enough for a sync on a loaded machine, short of the test's own timeout.
RACE_SECONDS = 50
SYNC_SECONDS = 45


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

    def sync(self, timeout=240):
        """Starts the daemon for one sync and stops it; the round's two reports."""
        before = len(self.server.requests_to("POST", "/device-session/heartbeat"))
        daemon = e2e.Daemon({"BRINDLECOVE_SESSION_PATH": str(SESSION)})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        try:
            self.server.wait_for("POST", "/device-session/heartbeat", count=before + 1,
                                 timeout=timeout)
        except Exception:
            self.fail(f"no heartbeat within {timeout} s; the daemon "
                      + ("is stuck" if daemon.process.poll() is None
                         else f"ended with status {daemon.process.returncode}"))
        self.assertIsNone(daemon.process.poll(), "the daemon ended")
        status, out, err = daemon.stop()
        self.assertEqual(status, 0, err)
        findings = self.server.requests_to("POST", "/device-session/media-findings")
        reports = self.server.requests_to("POST", "/device-session/scan-settings")
        return (findings[-1].json() if findings else None), reports[-1].json()

    def child_folder(self, name):
        """A folder of the chosen one that the child owns."""
        folder = FOLDER / name
        folder.mkdir()
        os.chown(folder, CHILD, CHILD)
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
        self.scan_settings(folder=hostile)
        findings, report = self.sync()
        self.assertTrue(report["supports_media_scan"])
        self.assertEqual(findings["findings"], [])
        self.assertGreaterEqual(findings["files_scanned"], 1)
        self.assert_no_path_sent(hostile)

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


if __name__ == "__main__":
    unittest.main()
