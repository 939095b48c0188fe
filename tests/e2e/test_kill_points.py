"""SIGKILL at the write-related system calls of `configure`, `unfilter`, a daemon sync, `pair`,
a daemon scan round, `forget`, a model install, `remove-model` and a self-update attempt: after
every kill each state file is its old version or its new one, never torn, and no temporary
file outlives the next run of the same writer.

strace finds the kill points: one traced run lists every write-related call that touches a
state file's folder (with its ordinal among the calls of that name in its thread), then one
run per point is killed there by strace's fault injection
(-e inject=NAME:signal=SIGKILL:when=N), followed by a run that is left to finish."""

import base64
import hashlib
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import e2e
import onnx_model
import package_server
from doh_server import DohServer
from family_server import make_test_ca
from test_media_scan import blue, png
from test_model_install import ModelServer, card_text

SESSION = Path("/var/lib/brindlecove-test/session")
HOSTS = Path("/etc/hosts")
KEYCHAIN = Path("/Library/Keychains/System.keychain")
MODEL_DIR = e2e.support_path("image-model")
PICTURES = Path("/home/kim/Pictures/kill-points")
UPDATES = e2e.SUPPORT_DIR / "updates"
LAST_ATTEMPT = UPDATES / "last-attempt.json"
ATTEMPT_AT = 1_797_465_600
PACKAGE_SIZE = 70_000
INSTALLATION_ID = "0F5C7A1E-2B6D-4E8F-9A3C-5D7E1B2C4F60"
BEGIN = "# >>> Brindlecove \u2014 managed block. Do not edit by hand. >>>"
END = "# <<< Brindlecove \u2014 managed block. <<<"
ADMIN = "127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\tdns.google\n"
OLD_HOSTS = (ADMIN + BEGIN + "\n# 1 site(s) this family chose to block.\n"
             "127.0.0.1\told.example\n::1\told.example\n" + END + "\n")
PLAN = {"default_app_action": "allow",
        "web": {"enabled": True, "blocked_domains": ["games.example"], "safe_search": True}}
ANSWERS = {"forcesafesearch.google.com": ["216.239.38.120"],
           "strict.bing.com": ["204.79.197.220"],
           "safe.duckduckgo.com": ["52.142.124.215"]}

# The calls that change files, and the folders whose state files they may touch.
WRITE_CALLS = ("openat", "write", "pwrite64", "fsync", "fdatasync", "rename", "renameat",
               "renameat2", "unlink", "unlinkat", "fchmod", "fchown", "flock", "mkdir",
               "linkat")
STATE_FOLDERS = ("/etc", str(e2e.SUPPORT_DIR), str(KEYCHAIN.parent), str(SESSION.parent))
# A bound on the runs of one writer, so the whole test stays within a few minutes.
MOST_KILL_POINTS = 60
# The temporary files of the atomic writer, and of the model store's installs.
LITTER = {folder: r"\..+\.tmp-[0-9a-f]{12}" for folder in STATE_FOLDERS}
LITTER[str(MODEL_DIR)] = r"\..+\.tmp-[0-9a-f]{12}|current-model\.tmp|staging-.+"
# And the updater's: a refused package goes at once.
LITTER[str(UPDATES)] = r"\..+\.tmp-[0-9a-f]{12}|Brindlecove-.+\.pkg|distribution-.+"
CALL = re.compile(r"^(\d+) +([a-z0-9_]+)\((.*)$")


def touches_state(call, arguments):
    """Whether one traced call changes something in a state file's folder."""
    if not any(f'"{folder}/' in arguments or f"<{folder}/" in arguments
               or f"<{folder}>" in arguments for folder in STATE_FOLDERS):
        return False
    if call == "openat":
        return re.search(r"O_WRONLY|O_RDWR|O_CREAT", arguments) is not None
    return True


def kill_points(trace, most=MOST_KILL_POINTS, touching=None):
    """(call, N) for every write-related call on state (only those naming one of the texts in
    touching, when given), N counting the calls of that name in its thread as strace's
    injection does; at most `most`, spread evenly."""
    counts = {}
    points = []
    for line in trace.splitlines():
        match = CALL.match(line)
        if not match or match.group(2) not in WRITE_CALLS:
            continue
        thread, call, arguments = match.groups()
        counts[(thread, call)] = counts.get((thread, call), 0) + 1
        if touching and not any(text in arguments for text in touching):
            continue
        if touches_state(call, arguments) and (call, counts[(thread, call)]) not in points:
            points.append((call, counts[(thread, call)]))
    if len(points) > most:
        step = len(points) / most
        points = [points[int(i * step)] for i in range(most)]
    return points


def strace(*options, program=None):
    return ["strace", "-f", "-qq", *options, "--", program or e2e.AGENT]


def leftovers():
    """Temporary files of the atomic writer (and the model store's) in the state folders."""
    found = []
    for folder, pattern in LITTER.items():
        if os.path.isdir(folder):
            found += [os.path.join(folder, name) for name in os.listdir(folder)
                      if re.fullmatch(pattern, name)]
    return sorted(found)


def stop_children(pid):
    """SIGTERM to the processes that pid started (strace's tracee)."""
    children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    for child in children:
        os.kill(int(child), signal.SIGTERM)


def read(path):
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return None


class KillPointTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        for path in (e2e.support_path("agent.json"), e2e.support_path("plan.json"),
                     e2e.support_path("safe-search-pins.json"), SESSION, KEYCHAIN):
            path.unlink(missing_ok=True)
        HOSTS.write_text(ADMIN)
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        self.env = {**os.environ, "BRINDLECOVE_SESSION_PATH": str(SESSION)}
        self.killed = 0
        self.litter = 0

    def run_command(self, args, options=(), env=None, program=None):
        """One run of the agent (or program) under strace; its trace (when asked) and whether
        a SIGKILL ended it."""
        with tempfile.NamedTemporaryFile("r") as trace:
            result = subprocess.run(
                strace("-y", "-o", trace.name, "-e", "trace=" + ",".join(WRITE_CALLS),
                       *options, program=program) + list(args),
                env=env or self.env, capture_output=True, timeout=120)
            return trace.read(), result.returncode == -signal.SIGKILL

    def run_daemon(self, options=()):
        """One daemon run under strace until the sync's heartbeat or the kill; the same."""
        beats = len(self.server.requests_to("POST", "/device-session/heartbeat"))
        with tempfile.NamedTemporaryFile("r") as trace:
            process = subprocess.Popen(
                strace("-y", "-o", trace.name, "-e", "trace=" + ",".join(WRITE_CALLS),
                       *options) + ["run"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 60
                while process.poll() is None and time.monotonic() < deadline:
                    if len(self.server.requests_to("POST", "/device-session/heartbeat")) > beats:
                        stop_children(process.pid)
                        break
                    time.sleep(0.02)
                process.wait(timeout=30)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            return trace.read(), process.returncode == -signal.SIGKILL

    def check_every_kill_point(self, run, restore_old, check_state, check_new,
                               most=MOST_KILL_POINTS, touching=None):
        """Traces one run, then kills a run at each of its kill points: every state file is
        old or new after the kill, and after the next run no temporary file is left."""
        restore_old()
        trace, killed = run(())
        self.assertFalse(killed)
        check_new()
        points = kill_points(trace, most, touching)
        self.assertGreater(len(points), 5, trace)
        started = time.monotonic()
        for call, when in points:
            point = f"SIGKILL at {call} #{when}"
            restore_old()
            self.assertEqual(leftovers(), [], "before " + point)
            _, killed = run(("-e", f"inject={call}:signal=SIGKILL:when={when}"))
            self.killed += killed
            check_state(point)
            self.litter += bool(leftovers())
            run(())
            self.assertEqual(leftovers(), [], "after the run that followed " + point)
            check_new()
        print(f"\n{len(points)} kill points ({' '.join(f'{c}#{n}' for c, n in points)}), "
              f"{self.killed} runs killed, {self.litter} left a temporary file until the next "
              f"run; {time.monotonic() - started:.1f} s")
        self.assertGreater(self.killed, 0)

    def assert_one_of(self, path, versions, point):
        self.assertIn(read(path), versions, f"{path} after {point}")

    def test_configure(self):
        old = self.settings_of("http://127.0.0.1:9/")
        new = self.settings_of(self.server.base_url)

        def check_state(point):
            self.assert_one_of(e2e.support_path("agent.json"), (old, new), point)

        self.check_every_kill_point(
            lambda options: self.run_command(["configure", "--api", self.server.base_url],
                                             options),
            lambda: e2e.write_support_file("agent.json", old), check_state,
            lambda: self.assertEqual(read(e2e.support_path("agent.json")), new))

    def settings_of(self, api):
        """The bytes configure writes for api, with the test's installation id."""
        e2e.write_support_file("agent.json", json.dumps({"installationId": INSTALLATION_ID}))
        result = e2e.run_agent("configure", "--api", api)
        self.assertEqual(result.returncode, 0, result.stderr)
        return read(e2e.support_path("agent.json"))

    def test_unfilter(self):
        def check_state(point):
            self.assert_one_of(HOSTS, (OLD_HOSTS.encode(), ADMIN.encode()), point)

        self.check_every_kill_point(
            lambda options: self.run_command(["unfilter"], options),
            lambda: HOSTS.write_text(OLD_HOSTS), check_state,
            lambda: self.assertEqual(HOSTS.read_text(), ADMIN))

    def test_daemon_sync(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        ca = e2e.make_test_ca(folder.name, names=["dns.google"])
        e2e.trust_test_ca(ca.ca_file)
        doh = DohServer(tls=ca, port=443).start()
        self.addCleanup(doh.stop)
        for name, answer in ANSWERS.items():
            doh.script(name, addresses=answer)
        configured = e2e.run_agent("configure", "--api", self.server.base_url)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        e2e.enroll(self.server, SESSION)
        self.server.set_plan(PLAN)
        pins = e2e.support_path("safe-search-pins.json")
        plan = e2e.support_path("plan.json")
        old = {HOSTS: OLD_HOSTS.encode(), plan: b'{"default_app_action":"block"}',
               pins: json.dumps({"strict.bing.com": ["204.79.197.221"]}).encode()}
        new = {}

        def restore_old():
            for path, data in old.items():
                path.write_bytes(data)

        def check_new():
            current = {path: read(path) for path in old}
            if not new:
                self.assertTrue(current[HOSTS].startswith((ADMIN + BEGIN).encode()))
                self.assertEqual(json.loads(current[plan]), PLAN)
                self.assertEqual(json.loads(current[pins]), ANSWERS)
                new.update(current)
            self.assertEqual(current, new)

        def check_state(point):
            for path in old:
                self.assert_one_of(path, (old[path], new[path]), point)

        def run(options):
            """A run; a whole run is repeated, twice at most, while a lookup is missing from
            the pins: under load a lookup can pass its 3 s, which leaves its name out."""
            result = self.run_daemon(options)
            for _ in range(2):
                if options or json.loads(read(pins) or "null") == ANSWERS:
                    break
                result = self.run_daemon(options)
            return result

        self.check_every_kill_point(run, restore_old, check_state, check_new)

    def test_pair(self):
        e2e.write_support_file("agent.json", json.dumps(
            {"apiBase": self.server.base_url, "installationId": INSTALLATION_ID}))
        settings = read(e2e.support_path("agent.json"))
        other = {"service": "other.service", "account": "someone", "data": "c2VjcmV0"}
        old = json.dumps({"items": [other, {
            "service": "app.brindlecove.agent", "account": "device-session-token",
            "data": base64.b64encode(b"old-token").decode()}]}).encode()

        def issued():
            return {e.session_token for e in self.server.enrollments()}

        def is_new(data):
            """A whole keychain with the other item kept and a credential the server issued."""
            try:
                items = json.loads(data)["items"]
            except (TypeError, ValueError, KeyError):
                return False
            tokens = [base64.b64decode(i["data"]).decode() for i in items
                      if i["service"] == "app.brindlecove.agent"]
            return other in items and len(items) == 2 and len(tokens) == 1 and \
                tokens[0] in issued()

        def check_state(point):
            data = read(KEYCHAIN)
            self.assertTrue(data == old or is_new(data), f"{KEYCHAIN} after {point}: {data!r}")
            self.assertEqual(read(e2e.support_path("agent.json")), settings, point)

        def check_new():
            self.assertTrue(is_new(read(KEYCHAIN)), read(KEYCHAIN))

        def restore_old():
            KEYCHAIN.parent.mkdir(parents=True, exist_ok=True)
            KEYCHAIN.write_bytes(old)
            KEYCHAIN.chmod(0o600)

        env = {k: v for k, v in self.env.items() if k != "BRINDLECOVE_SESSION_PATH"}
        self.check_every_kill_point(
            lambda options: self.run_command(["pair"], options, env=env),
            restore_old, check_state, check_new)

    def test_pair_to_a_credential_file(self):
        e2e.write_support_file("agent.json", json.dumps(
            {"apiBase": self.server.base_url, "installationId": INSTALLATION_ID}))

        def restore_old():
            SESSION.parent.mkdir(parents=True, exist_ok=True)
            SESSION.write_bytes(b"old-token")
            SESSION.chmod(0o600)

        def issued():
            return {e.session_token.encode() for e in self.server.enrollments()}

        def check_state(point):
            data = read(SESSION)
            self.assertTrue(data == b"old-token" or data in issued(),
                            f"{SESSION} after {point}: {data!r}")

        self.check_every_kill_point(
            lambda options: self.run_command(["pair"], options), restore_old, check_state,
            lambda: self.assertIn(read(SESSION), issued()))


    def test_daemon_scan_round(self):
        """media-scan.json and the model store's served-release.json, written by the scan
        round of a daemon sync over a folder of a few pictures."""
        configured = e2e.run_agent("configure", "--api", self.server.base_url)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        e2e.enroll(self.server, SESSION)
        subprocess.run(["rm", "-rf", str(MODEL_DIR), str(PICTURES)], check=True)
        model = onnx_model.make_model(Path(tempfile.mkdtemp()) / "model.onnx")
        onnx_model.commit_release(MODEL_DIR, model)
        sha = hashlib.sha256(Path(model).read_bytes()).hexdigest()
        PICTURES.mkdir(parents=True)
        for index in range(3):
            (PICTURES / f"blue{index}.png").write_bytes(blue(index))
        (PICTURES / "red.png").write_bytes(png(32, 32, (255, 0, 0)))
        self.server.set_scan_settings({
            "scan_enabled": True, "check_photos": True, "check_videos": True,
            "scan_folder": str(PICTURES), "version": 7, "model_state": "accepted",
            "model_release": {"sha256": sha}})
        memory = e2e.support_path("media-scan.json")
        served = MODEL_DIR / "served-release.json"
        old = {memory: json.dumps({
                   "sweep": 2, "checkpoint_index": 3, "checkpoint_digest": None,
                   "scope": "/home/kid", "last_completed": None, "scanned_total": 7,
                   "seen": ["ab" * 32]}).encode(),
               served: json.dumps({"sha256": "cd" * 32}).encode()}

        def is_new(path, data):
            try:
                document = json.loads(data)
            except (TypeError, ValueError):
                return False
            if path == served:
                return document == {"sha256": sha}
            # The red picture is looked at but never remembered.
            return document["scope"].startswith(f"{PICTURES}|") and \
                document["scanned_total"] == 3 and len(document["seen"]) == 3

        def restore_old():
            for path, data in old.items():
                path.write_bytes(data)

        def check_state(point):
            for path, data in old.items():
                current = read(path)
                self.assertTrue(current == data or is_new(path, current),
                                f"{path} after {point}: {current!r}")

        def check_new():
            for path in old:
                self.assertTrue(is_new(path, read(path)), f"{path}: {read(path)!r}")

        # The decode worker is left untraced from its exec on: it writes no state, and one
        # killed at the same call of every start would leave every picture unreadable.
        def run(options):
            return self.run_daemon(("-b", "execve", *options))

        self.check_every_kill_point(run, restore_old, check_state, check_new,
                                    most=24, touching=("media-scan", "served-release"))

    def test_forget(self):
        """pending-findings.json goes and media-scan.json is emptied."""
        e2e.write_support_file("agent.json", json.dumps(
            {"apiBase": self.server.base_url, "installationId": INSTALLATION_ID}))
        memory = e2e.support_path("media-scan.json")
        pending = e2e.support_path("pending-findings.json")
        old = {memory: json.dumps({
                   "sweep": 2, "checkpoint_index": 3, "checkpoint_digest": None,
                   "scope": "/home/kid", "last_completed": None, "scanned_total": 7,
                   "seen": ["ab" * 32]}).encode(),
               pending: b"[]", e2e.support_path("plan.json"): b'{"default_app_action":"allow"}',
               SESSION: b"old-token"}
        new = {}

        def restore_old():
            SESSION.parent.mkdir(parents=True, exist_ok=True)
            for path, data in old.items():
                path.write_bytes(data)

        def check_new():
            current = {path: read(path) for path in old}
            if not new:
                forgotten = json.loads(current[memory])
                self.assertEqual((forgotten["seen"], forgotten["scanned_total"],
                                  forgotten["scope"]), ([], 0, ""))
                self.assertEqual([current[path] for path in old if path != memory],
                                 [None] * (len(old) - 1))
                new.update(current)
            self.assertEqual(current, new)

        def check_state(point):
            for path in old:
                self.assert_one_of(path, (old[path], new[path]), point)

        self.check_every_kill_point(
            lambda options: self.run_command(["forget"], options), restore_old, check_state,
            check_new, most=30)

    def test_model_install(self):
        """The model store's current-model pointer, moved from one release to the next by an
        install."""
        scratch = Path(tempfile.mkdtemp())
        tls = make_test_ca(scratch / "tls")
        e2e.trust_test_ca(tls.ca_file)
        model = Path(onnx_model.make_model(scratch / "model.onnx")).read_bytes()
        sha = hashlib.sha256(model).hexdigest()
        server = ModelServer(tls, model)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        catalogue = scratch / "catalogue.json"
        catalogue.write_text(json.dumps([{
            "name": "Colour test model", "version": "1.0", "url": server.base + "/model",
            "sha256": sha, "card": card_text("Colour test model", "1.0", sha)}]))
        old_model = onnx_model.make_model(scratch / "old.onnx", steepness=3.0)
        pointer = MODEL_DIR / "current-model"
        old = []

        def restore_old():
            subprocess.run(["rm", "-rf", str(MODEL_DIR)], check=True)
            onnx_model.commit_release(MODEL_DIR, old_model, version="0.9")
            if not old:
                old.append(read(pointer))
            self.assertEqual(read(pointer), old[0])

        def installed(data):
            """A pointer to another release, whole, that holds the new model."""
            if data is None or data == old[0]:
                return False
            release = MODEL_DIR / "releases" / data.decode().strip()
            return (release / "model.mlmodel").is_file() and \
                (release / "model.mlmodel").read_bytes() == model

        def check_state(point):
            data = read(pointer)
            self.assertTrue(data == old[0] or installed(data),
                            f"{pointer} after {point}: {data!r}")

        self.check_every_kill_point(
            lambda options: self.run_command(
                ["--root", str(MODEL_DIR), "--catalogue", str(catalogue),
                 "--name", "Colour test model"], options,
                program=os.environ["BRINDLECOVE_MODEL_INSTALL_TOOL"]),
            restore_old, check_state, lambda: self.assertTrue(installed(read(pointer))),
            most=30, touching=(str(MODEL_DIR),))

    def test_remove_model(self):
        """The current-model pointer taken off by `remove-model`: there or gone, never torn."""
        model = onnx_model.make_model(Path(tempfile.mkdtemp()) / "model.onnx")
        pointer = MODEL_DIR / "current-model"
        old = []

        def restore_old():
            subprocess.run(["rm", "-rf", str(MODEL_DIR)], check=True)
            onnx_model.commit_release(MODEL_DIR, model)
            old[:] = [read(pointer)]

        def check_state(point):
            self.assert_one_of(pointer, (old[0], None), point)

        self.check_every_kill_point(
            lambda options: self.run_command(["remove-model"], options), restore_old,
            check_state, lambda: self.assertIsNone(read(pointer)), most=30,
            touching=(str(MODEL_DIR),))

    def test_update_attempt(self):
        """last-attempt.json, recorded by a self-update attempt of the daemon's updater under a
        code signature that names a team (bc-update-attempt; no Linux build has a team). The
        kill points are the record's and those on the updates folder itself: the partial
        package of a download killed later waits, by design, for the next attempt, which the
        record puts off for a day."""
        tool = os.environ["BRINDLECOVE_UPDATE_ATTEMPT_TOOL"]
        port = self.start_package_server(Path(tempfile.mkdtemp()))
        e2e.enroll(self.server, SESSION)
        subprocess.run(["rm", "-rf", str(UPDATES)], check=True)

        def offer(version):
            self.server.clear_scripts("GET", "/device-session/software")
            self.server.script("GET", "/device-session/software", json={
                "status": "update_available", "latest_version": version,
                "download_url": f"https://127.0.0.1:{port}/package/{PACKAGE_SIZE}",
                "download_sha256": hashlib.sha256(
                    package_server.pattern(PACKAGE_SIZE)).hexdigest()})

        def attempt(at):
            return ["--api", self.server.base_url, "--token-file", str(SESSION),
                    "--updates", str(UPDATES), "--running", "1.0",
                    "--download-host", "127.0.0.1", "--at", str(at)]

        # The earlier attempt's record; its package came whole and was refused, as no tool here
        # vouches for a package's signature.
        offer("98.0")
        earlier = subprocess.run([tool, *attempt(ATTEMPT_AT - 3 * 86400)], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(earlier.stdout, "update 98.0 refused: signature, notarization or team "
                                         "did not match\n", earlier.stderr)
        old = read(LAST_ATTEMPT)
        self.assertEqual(json.loads(old), {"version": "98.0", "at": ATTEMPT_AT - 3 * 86400})
        offer("99.0")
        new = []

        def check_new():
            data = read(LAST_ATTEMPT)
            if not new:
                self.assertEqual(json.loads(data), {"version": "99.0", "at": ATTEMPT_AT})
                new.append(data)
            self.assertEqual(data, new[0])

        def check_state(point):
            self.assert_one_of(LAST_ATTEMPT, (old, new[0]), point)

        self.check_every_kill_point(
            lambda options: self.run_command(attempt(ATTEMPT_AT), options, program=tool),
            lambda: LAST_ATTEMPT.write_bytes(old), check_state, check_new, most=16,
            touching=("last-attempt", f"<{UPDATES}>", f'"{UPDATES}"'))

    def start_package_server(self, folder):
        """tests/support/package_server.py over HTTPS, its CA trusted; its port."""
        port_file = folder / "port"
        process = subprocess.Popen(
            ["/usr/bin/python3", package_server.__file__, "--port", "0", "--port-file",
             str(port_file), "--tls-dir", str(folder / "tls")])
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        e2e.wait_until(port_file.exists, "the package server did not start")
        e2e.trust_test_ca(folder / "tls" / "ca.pem")
        return int(port_file.read_text())


if __name__ == "__main__":
    unittest.main()
