"""The browser picture host: the installed executable started as a browser starts it, with
the extension's origin, speaking length-prefixed JSON over pipes."""

import base64
import hashlib
import json
import os
import stat
import struct
import subprocess
import tempfile
import threading
import unittest
import zlib
from pathlib import Path

import e2e
import onnx_model
import picture_bombs

EXTENSION = "k" * 32
ORIGIN = f"chrome-extension://{EXTENSION}/"
MODEL_DIR = e2e.SUPPORT_DIR / "image-model"
SERVED = MODEL_DIR / "served-release.json"
MANIFEST = "com.brindlecove.visual_filter.json"
MANIFEST_DIRS = [Path("/etc/opt/chrome/native-messaging-hosts"),
                 Path("/etc/opt/edge/native-messaging-hosts")]


def png(red, green, blue, size=16):
    """A plain RGB PNG of one colour, made with the standard library."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    row = b"\x00" + bytes((red, green, blue)) * size
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * size))
            + chunk(b"IEND", b""))


def frame(message):
    body = message if isinstance(message, bytes) else json.dumps(message).encode()
    return struct.pack("=I", len(body)) + body


def status(request_id="s1"):
    return frame({"v": 1, "id": request_id, "type": "status"})


def classify(picture, request_id="c1"):
    return frame({"v": 1, "id": request_id, "type": "classify", "format": "png",
                  "data": base64.b64encode(picture).decode()})


def replies(output):
    """The JSON replies in what the host wrote; fails on anything that is not a frame."""
    found = []
    while output:
        if len(output) < 4:
            raise AssertionError(f"not a whole frame: {output!r}")
        (length,) = struct.unpack("=I", output[:4])
        body = output[4:4 + length]
        if len(body) != length:
            raise AssertionError(f"not a whole frame: {output!r}")
        found.append(json.loads(body))
        output = output[4 + length:]
    return found


def run_host(stdin, origin=ORIGIN):
    return subprocess.run([e2e.AGENT, origin], input=stdin, capture_output=True, timeout=60)


def run_host_measured(stdin, origin=ORIGIN):
    """The host's exit status, its output and its peak resident memory in KiB: the larger of
    the host's own and its decode worker's, which the host reaps before it ends."""
    with tempfile.TemporaryFile() as source, tempfile.TemporaryFile() as output:
        source.write(stdin)
        source.seek(0)
        # A sanitizer build keeps freed memory aside for a while, which is no memory the host
        # holds; its bookkeeping beside the heap remains in the figure.
        env = dict(os.environ, ASAN_OPTIONS=":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"])))
        process = subprocess.Popen([e2e.AGENT, origin], stdin=source, stdout=output,
                                   stderr=subprocess.DEVNULL, env=env)
        timer = threading.Timer(120, process.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        output.seek(0)
        return process.returncode, output.read(), usage.ru_maxrss


def sanitizer_build():
    """Whether the agent carries a sanitizer's runtime, whose shadow memory and allocator add
    about a quarter to what a large decode holds."""
    linked = subprocess.run(["ldd", e2e.AGENT], capture_output=True, text=True, timeout=60)
    return "libasan" in linked.stdout or "libtsan" in linked.stdout


class BrowserHostTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        e2e.write_support_file("agent.json", json.dumps({"browserExtensionIds": [EXTENSION]}))
        self.scratch = Path(tempfile.mkdtemp())
        self.model = self.scratch / "colour.onnx"
        onnx_model.make_model(self.model)

    def install(self, **card):
        onnx_model.commit_release(MODEL_DIR, self.model, **card)

    def serve_digest(self, digest=None):
        digest = digest or hashlib.sha256(self.model.read_bytes()).hexdigest()
        SERVED.write_text(json.dumps({"sha256": digest}))

    def test_an_accepted_model_answers_status_and_pictures(self):
        self.install()
        self.serve_digest(hashlib.sha256(self.model.read_bytes()).hexdigest().upper())
        result = run_host(status() + classify(png(255, 0, 0), "red")
                          + classify(png(0, 0, 255), "blue"))
        self.assertEqual(result.returncode, 0, result.stderr)
        ready, red, blue = replies(result.stdout)
        model = {"measured_by_this_project": True, "name": "Colour test model", "version": "1.0"}
        self.assertEqual(ready, {"id": "s1", "model": model, "state": "ready",
                                 "type": "status", "v": 1})
        self.assertEqual((red["id"], red["state"], red["flagged"], red["model"]),
                         ("red", "ok", True, model))
        self.assertGreater(red["confidence"], 0.5)
        self.assertEqual(red["label"], "unsafe")
        self.assertEqual((blue["id"], blue["state"], blue["flagged"]), ("blue", "ok", False))
        self.assertLess(blue["confidence"], 0.5)
        self.assertEqual(blue["label"], "safe")

    def test_a_truncated_frame_ends_the_host_normally(self):
        self.install()
        self.serve_digest()
        cases = [status() + struct.pack("=I", 10) + b"sixsix",
                 status() + b"\x05\x00",
                 status() + struct.pack("=I", 6 * 1024 * 1024 + 1) + status("never")]
        for stdin in cases:
            with self.subTest(stdin=stdin[-12:]):
                result = run_host(stdin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([r["id"] for r in replies(result.stdout)], ["s1"])

    def test_an_origin_that_is_not_allowed_reads_and_writes_nothing(self):
        self.install()
        self.serve_digest()
        settings = [{"browserExtensionIds": [EXTENSION]}, {"browserExtensionIds": ["p" * 32]},
                    {}]
        origins = [f"chrome-extension://{'p' * 32}/", f"chrome-extension://{EXTENSION}",
                   f"chrome-extension://{EXTENSION.upper()}/"]
        for document in settings:
            for origin in (origins if document == settings[0] else [ORIGIN]):
                with self.subTest(settings=document, origin=origin):
                    e2e.write_support_file("agent.json", json.dumps(document))
                    read_end, write_end = os.pipe()
                    os.write(write_end, status())
                    os.close(write_end)
                    with os.fdopen(read_end, "rb") as stdin:
                        result = subprocess.run([e2e.AGENT, origin], stdin=stdin,
                                                capture_output=True, timeout=60)
                        self.assertEqual(result.returncode, 2)
                        self.assertEqual((result.stdout, result.stderr), (b"", b""))
                        self.assertEqual(stdin.read(), status())  # never read

    def test_without_a_served_digest_the_model_waits(self):
        self.install()
        for digest in (None, "0" * 64):
            with self.subTest(digest=digest):
                SERVED.unlink(missing_ok=True)
                if digest:
                    self.serve_digest(digest)
                result = run_host(status() + classify(png(255, 0, 0)))
                self.assertEqual(result.returncode, 0, result.stderr)
                for reply in replies(result.stdout):
                    self.assertEqual(reply["state"], "unavailable")
                    self.assertEqual(reply["model"]["name"], "Colour test model")
                    self.assertNotIn("flagged", reply)

    def test_an_unmeasured_card_is_not_accepted(self):
        self.install(unmeasured=True)
        self.serve_digest()
        result = run_host(status() + classify(png(255, 0, 0)))
        self.assertEqual(result.returncode, 0, result.stderr)
        answers = replies(result.stdout)
        self.assertEqual([r["state"] for r in answers], ["model_not_accepted"] * 2)
        self.assertIs(answers[0]["model"]["measured_by_this_project"], False)

    def test_without_a_model_status_is_unavailable(self):
        e2e.write_support_file("agent.json", json.dumps(
            {"browserExtensionIds": [EXTENSION], "imageModelDirectory": str(self.scratch)}))
        result = run_host(status())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(replies(result.stdout),
                         [{"id": "s1", "model": None, "state": "unavailable", "type": "status",
                           "v": 1}])

    def test_a_browser_that_stops_reading_does_not_kill_the_host(self):
        self.install()
        self.serve_digest()
        read_end, write_end = os.pipe()
        os.close(read_end)  # every reply now meets a closed pipe
        try:
            result = subprocess.run([e2e.AGENT, ORIGIN], input=status() + status("s2"),
                                    stdout=write_end, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_decompression_bombs_are_unreadable_within_bounded_memory(self):
        self.install()
        self.serve_digest()
        photo = self.scratch / "photo.jpg"
        picture_bombs.baseline_jpeg(6000, 4000, photo)
        camera = self.scratch / "camera.jpg"
        picture_bombs.baseline_jpeg(8160, 6144, camera)
        # Each 10000 x 10000 and small on disk, or a grid whose size property lies; ordinary
        # photographs beside them, up to the full resolution of phones and cameras.
        cases = [("heic", picture_bombs.heif_grid(10000, 10000, "hevc"), "unreadable"),
                 ("heic lying of its size",
                  picture_bombs.heif_grid(15872, 15872, "hevc", stated=(64, 64)), "unreadable"),
                 ("heic lying of its size, one tile named 961 times",
                  picture_bombs.heif_grid(15872, 15872, "hevc", stated=(64, 64), one_tile=True),
                  "unreadable"),
                 ("avif", picture_bombs.heif_grid(10000, 10000, "av1"), "unreadable"),
                 ("interlaced png", picture_bombs.interlaced_png(10000, 10000), "unreadable"),
                 ("gif", picture_bombs.gif(10000, 10000, 100_000), "unreadable"),
                 ("progressive jpeg", picture_bombs.progressive_jpeg(10000, 10000), "unreadable"),
                 ("24 MP jpeg", photo.read_bytes(), "ok"),
                 ("12 MP heic", picture_bombs.heif_grid(4032, 3024, "hevc"), "ok"),
                 ("48 MP heic", picture_bombs.heif_grid(8064, 6048, "hevc"), "ok"),
                 ("50 MP jpeg", camera.read_bytes(), "ok")]
        # The 48 MP photo's decode alone holds about 300 MiB: it is held to the decode
        # worker's bound (a sanitizer build's larger one), the rest to the host's own.
        admitted = {"48 MP heic": 640 if sanitizer_build() else 512}
        for name, picture, state in cases:
            with self.subTest(name):
                self.assertLess(len(picture), 3 << 20)
                code, output, peak_kib = run_host_measured(status() + classify(picture, "p"))
                self.assertEqual(code, 0)
                ready, answer = replies(output)
                self.assertEqual(ready["state"], "ready")
                self.assertEqual((answer["id"], answer["type"], answer["state"]),
                                 ("p", "classify", state))
                self.assertLessEqual(peak_kib, admitted.get(name, 384) * 1024)

    def test_configure_writes_the_host_manifests(self):
        result = e2e.run_agent("configure", "--api", "https://family.example",
                               "--browser-extension", EXTENSION)
        self.assertEqual(result.returncode, 0, result.stderr)
        paths = [str(folder / MANIFEST) for folder in MANIFEST_DIRS]
        self.assertIn("The browser extension may ask this Mac about pictures ("
                      + ", ".join(paths) + ").\n", result.stdout)
        for folder in MANIFEST_DIRS:
            path = folder / MANIFEST
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)
            self.assertEqual(json.loads(path.read_text()), {
                "allowed_origins": [ORIGIN],
                "description": "Brindlecove: checks pictures on this computer for the "
                               "Brindlecove browser extension",
                "name": "com.brindlecove.visual_filter",
                "path": e2e.AGENT,
                "type": "stdio",
            })

    def test_configure_refuses_an_id_of_31_letters(self):
        for folder in MANIFEST_DIRS:
            (folder / MANIFEST).unlink(missing_ok=True)
        result = e2e.run_agent("configure", "--api", "https://family.example",
                               "--browser-extension", "k" * 31)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "k" * 31 + " is not a Chrome extension id (32 letters a-p)\n")
        for folder in MANIFEST_DIRS:
            self.assertFalse((folder / MANIFEST).exists())


if __name__ == "__main__":
    unittest.main()
