import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from family_server import ROUTES, FamilyServer, make_test_ca, route_of

HERE = Path(__file__).resolve().parent
ENROLLMENT = {"display_name": "Kitchen Mac", "platform": "macos", "installation_id": "5F1A0C2E-0000-4000-8000-000000000001"}
# Every route but enrollment needs the device session.
DEVICE_ROUTES = sorted(ROUTES - {("POST", "/device-enrollment/start")})


def call(port, method, path, body=None, token=None, headers=None, timeout=10):
    """One request on a fresh connection; (status, headers, body bytes). Never follows redirects."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    all_headers = {"Accept": "application/json", **(headers or {})}
    if token:
        all_headers["Authorization"] = f"Bearer {token}"
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        all_headers["Content-Type"] = "application/json"
    try:
        connection.request(method, path, data, all_headers)
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


def call_json(port, method, path, body=None, token=None):
    status, _, data = call(port, method, path, body, token)
    return status, json.loads(data) if data else None


def enroll(server):
    status, answer = call_json(server.port, "POST", "/device-enrollment/start", ENROLLMENT)
    assert status == 200, status
    return answer


def linked_token(server):
    enrollment = enroll(server)
    assert server.claim(enrollment["claim_token"])
    return enrollment["session_token"]


def raw_request(port, method, path, timeout):
    """A socket that has sent one request and waits for its answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return sock


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.server = FamilyServer().start()
        self.addCleanup(self.server.stop)
        self.port = self.server.port


class EnrollmentFlowTest(ServerTest):
    def test_pairing_start_answers_a_claim_code_and_a_session_token(self):
        answer = enroll(self.server)
        self.assertRegex(answer["claim_token"], r"^[A-Z0-9]{8}$")
        self.assertRegex(answer["session_token"], r"^[A-Za-z0-9_-]{20,}$")
        self.assertRegex(answer["expires_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        [kept] = self.server.enrollments()
        self.assertEqual((kept.display_name, kept.platform, kept.installation_id),
                         (ENROLLMENT["display_name"], "macos", ENROLLMENT["installation_id"]))

    def test_two_enrollments_get_different_codes_and_tokens(self):
        first, second = enroll(self.server), enroll(self.server)
        self.assertNotEqual(first["claim_token"], second["claim_token"])
        self.assertNotEqual(first["session_token"], second["session_token"])

    def test_pairing_start_refuses_an_incomplete_body(self):
        cases = [
            ("no display name", {"platform": "macos", "installation_id": "X"}),
            ("no platform", {"display_name": "Mac", "installation_id": "X"}),
            ("no installation id", {"display_name": "Mac", "platform": "macos"}),
            ("a number for a text", {**ENROLLMENT, "display_name": 3}),
            ("not JSON", b"display_name=Mac"),
            ("a list", [ENROLLMENT]),
        ]
        for name, body in cases:
            with self.subTest(name):
                status, _, _ = call(self.port, "POST", "/device-enrollment/start", body)
                self.assertEqual(status, 400)
        self.assertEqual(self.server.enrollments(), [])

    def test_every_device_route_is_pending_until_a_parent_claims_the_code(self):
        token = enroll(self.server)["session_token"]
        for method, path in DEVICE_ROUTES:
            with self.subTest(f"{method} {path}"):
                self.assertEqual(call_json(self.port, method, path, token=token), (409, {"error": "pending"}))

    def test_a_claimed_device_gets_its_plan_and_a_rising_version(self):
        enrollment = enroll(self.server)
        token = enrollment["session_token"]
        self.assertTrue(self.server.claim(enrollment["claim_token"]))
        status, first = call_json(self.port, "GET", "/device-session/enforcement-plan", token=token)
        self.assertEqual((status, first["plan"]), (200, {}))

        plan = {"blocked_apps": ["com.example.game"], "web": {"blocked_sites": ["example.com"]}}
        version = self.server.set_plan(plan)
        status, second = call_json(self.port, "GET", "/device-session/enforcement-plan", token=token)
        self.assertEqual((status, second), (200, {"plan": plan, "policy_version": version}))
        self.assertGreater(version, first["policy_version"])
        self.assertGreater(self.server.set_plan({}), version)

    def test_a_claimed_device_gets_the_default_answers(self):
        token = linked_token(self.server)
        version = self.server.set_plan({"a": 1})
        linked = {"status": "linked", "profile_id": "profile-1", "policy_version": version}
        cases = [
            ("POST", "/device-session/heartbeat", {"os_version": "Linux 6.1.0"}, linked),
            ("POST", "/device-session/status", None, linked),
            ("GET", "/device-session/scan-settings", None,
             {"scan_enabled": False, "check_photos": False, "check_videos": False,
              "listen_to": "off", "version": 0, "model_state": "none"}),
            ("GET", "/device-session/software", None, {}),
            ("POST", "/crash-reports", {"frames": []}, {}),
            ("POST", "/device-session/apps", {"apps": []}, {}),
            ("POST", "/device-session/usage", {"day": "2024-05-01", "apps": []}, {}),
            ("POST", "/device-session/web-activity", {}, {}),
            ("POST", "/device-session/media-findings", {"findings": []}, {}),
            ("POST", "/device-session/media-deletions", {"content_hashes": []}, {}),
            ("POST", "/device-session/scan-settings", {"applied_version": 0}, {}),
        ]
        for method, path, body, expected in cases:
            with self.subTest(f"{method} {path}"):
                self.assertEqual(call_json(self.port, method, path, body, token), (200, expected))

    def test_scan_settings_can_be_set(self):
        token = linked_token(self.server)
        settings = {"scan_enabled": True, "check_photos": True, "scan_folder": "/home/kid/Pictures",
                    "version": 4, "model_state": "accepted", "model_release": {"sha256": "ab" * 32}}
        self.server.set_scan_settings(settings)
        self.assertEqual(call_json(self.port, "GET", "/device-session/scan-settings", token=token), (200, settings))

    def test_a_plan_set_for_one_device_leaves_the_others_alone(self):
        first, second = linked_token(self.server), linked_token(self.server)
        self.server.set_plan({"only": "first"}, session_token=first)
        _, answer_first = call_json(self.port, "GET", "/device-session/enforcement-plan", token=first)
        _, answer_second = call_json(self.port, "GET", "/device-session/enforcement-plan", token=second)
        self.assertEqual(answer_first["plan"], {"only": "first"})
        self.assertEqual(answer_second["plan"], {})

    def test_a_plan_set_for_all_reaches_devices_enrolled_later(self):
        self.server.set_plan({"bedtime": "21:00"})
        token = linked_token(self.server)
        _, answer = call_json(self.port, "GET", "/device-session/enforcement-plan", token=token)
        self.assertEqual(answer["plan"], {"bedtime": "21:00"})

    def test_a_claim_code_works_once_and_only_when_known(self):
        code = enroll(self.server)["claim_token"]
        self.assertFalse(self.server.claim("ZZZZZZZZ"))
        self.assertTrue(self.server.claim(f" {code.lower()} "))
        self.assertFalse(self.server.claim(code))

    def test_a_released_device_is_told_so_on_every_route(self):
        token = linked_token(self.server)
        self.server.release(token)
        for method, path in DEVICE_ROUTES:
            with self.subTest(f"{method} {path}"):
                self.assertEqual(call_json(self.port, method, path, token=token), (403, {"error": "device released"}))

    def test_device_routes_need_the_bearer_token_of_a_known_enrollment(self):
        token = linked_token(self.server)
        cases = [
            ("no header", {}),
            ("unknown token", {"Authorization": "Bearer not-a-token"}),
            ("token without the Bearer word", {"Authorization": token}),
            ("another scheme", {"Authorization": f"Basic {token}"}),
            ("empty bearer", {"Authorization": "Bearer "}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, _, body = call(self.port, "GET", "/device-session/enforcement-plan", headers=headers)
                self.assertEqual((status, json.loads(body)), (401, {"error": "unauthorized"}))

    def test_unknown_paths_and_wrong_methods_are_refused(self):
        token = linked_token(self.server)
        cases = [
            ("GET", "/device-session/nothing", 404),
            ("POST", "/device-session/enforcement-plan", 405),
            ("GET", "/device-session/heartbeat", 405),
            ("PUT", "/device-session/apps", 405),
        ]
        for method, path, expected in cases:
            with self.subTest(f"{method} {path}"):
                self.assertEqual(call(self.port, method, path, token=token)[0], expected)

    def test_a_report_body_that_is_not_a_json_object_is_refused(self):
        token = linked_token(self.server)
        for body in [b"{", b"[1, 2]", b"\"text\""]:
            with self.subTest(body):
                self.assertEqual(call(self.port, "POST", "/device-session/apps", body, token)[0], 400)


class PrefixTest(ServerTest):
    def test_routes_are_found_below_a_path_prefix(self):
        cases = [
            ("/device-session/software", "/device-session/software"),
            ("/api/device-session/software", "/device-session/software"),
            ("/a/b/device-session/software", "/device-session/software"),
            ("/apidevice-session/software", "/apidevice-session/software"),
            ("/api//device-session/software", "/api//device-session/software"),
            ("/device-session/software/extra", "/device-session/software/extra"),
        ]
        for path, route in cases:
            with self.subTest(path):
                self.assertEqual(route_of(path), route)

    def test_the_whole_flow_works_below_a_prefix(self):
        status, enrollment = call_json(self.port, "POST", "/api/device-enrollment/start", ENROLLMENT)
        self.assertEqual(status, 200)
        self.server.claim(enrollment["claim_token"])
        status, answer = call_json(self.port, "GET", "/api/device-session/enforcement-plan",
                                   token=enrollment["session_token"])
        self.assertEqual((status, answer["plan"]), (200, {}))
        self.assertEqual(len(self.server.requests_to("GET", "/device-session/enforcement-plan")), 1)


class ScriptTest(ServerTest):
    def test_a_scripted_answer_replaces_the_default(self):
        cases = [
            ("server error", dict(status=500, body="upstream down"), 500, b"upstream down", {}),
            ("redirect", dict(status=302, headers={"Location": "http://127.0.0.1:9/elsewhere"}),
             302, b"", {"Location": "http://127.0.0.1:9/elsewhere"}),
            ("answer that is not JSON", dict(body=b"<html>"), 200, b"<html>", {}),
            ("JSON body", dict(json={"plan": "text"}), 200, b'{"plan": "text"}', {}),
            ("own content type", dict(body="x", headers={"Content-Type": "text/plain"}),
             200, b"x", {"Content-Type": "text/plain"}),
            ("empty success", dict(status=204), 204, b"", {}),
        ]
        for name, script, status, body, headers in cases:
            with self.subTest(name):
                self.server.script("GET", "/device-session/enforcement-plan", times=1, **script)
                got_status, got_headers, got_body = call(self.port, "GET", "/device-session/enforcement-plan")
                self.assertEqual((got_status, got_body), (status, body))
                self.assertLessEqual(headers.items(), got_headers.items())

    def test_a_lying_content_length_is_sent_as_scripted(self):
        self.server.script("GET", "/device-session/software", body="{}", headers={"Content-Length": "50"})
        sock = raw_request(self.port, "GET", "/device-session/software", timeout=5)
        with sock:
            head = sock.recv(4096)
        self.assertIn(b"Content-Length: 50\r\n", head)
        self.assertNotIn(b"Content-Length: 2\r\n", head)

    def test_counted_answers_run_out_and_an_uncounted_one_stays(self):
        token = linked_token(self.server)
        self.server.script("GET", "/device-session/enforcement-plan", status=503, times=2)
        self.server.script("GET", "/device-session/enforcement-plan", status=429)
        statuses = [call(self.port, "GET", "/device-session/enforcement-plan", token=token)[0] for _ in range(4)]
        self.assertEqual(statuses, [503, 503, 429, 429])
        self.server.clear_scripts("GET", "/device-session/enforcement-plan")
        self.assertEqual(call(self.port, "GET", "/device-session/enforcement-plan", token=token)[0], 200)

    def test_a_script_touches_only_its_own_method_and_path(self):
        token = linked_token(self.server)
        self.server.script("POST", "/device-session/scan-settings", status=500)
        self.assertEqual(call(self.port, "GET", "/device-session/scan-settings", token=token)[0], 200)
        self.assertEqual(call(self.port, "POST", "/device-session/scan-settings", {}, token)[0], 500)
        self.assertEqual(call(self.port, "POST", "/api/device-session/scan-settings", {}, token)[0], 500)

    def test_reset_forgets_scripts_requests_and_enrollments(self):
        token = linked_token(self.server)
        self.server.script("GET", "/device-session/software", status=500)
        self.server.reset()
        self.assertEqual(self.server.requests(), [])
        self.assertEqual(self.server.enrollments(), [])
        self.assertEqual(call(self.port, "GET", "/device-session/software", token=token)[0], 401)

    def test_a_delayed_answer_arrives_whole_after_the_delay(self):
        self.server.script("GET", "/device-session/software", json={"late": True}, delay=0.2)
        status, _, body = call(self.port, "GET", "/device-session/software")
        self.assertEqual((status, json.loads(body)), (200, {"late": True}))

    def test_a_delayed_answer_keeps_a_hasty_client_waiting(self):
        self.server.script("GET", "/device-session/software", delay=60)
        with self.assertRaises(TimeoutError):
            call(self.port, "GET", "/device-session/software", timeout=0.3)

    def test_a_trickled_answer_arrives_whole(self):
        body = json.dumps({"plan": {"apps": list(range(20))}}).encode()
        self.server.script("GET", "/device-session/enforcement-plan", body=body, trickle=(7, 0.01))
        status, _, got = call(self.port, "GET", "/device-session/enforcement-plan")
        self.assertEqual((status, got), (200, body))

    def test_a_trickle_sends_one_chunk_then_waits(self):
        self.server.script("GET", "/device-session/software", body=b"0123456789", trickle=(3, 60))
        sock = raw_request(self.port, "GET", "/device-session/software", timeout=0.5)
        with sock:
            received = b""
            with self.assertRaises(TimeoutError):
                while True:
                    received += sock.recv(4096)
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 10", head)
        self.assertEqual(body, b"012")

    def test_a_stall_sends_nothing_while_other_requests_are_answered(self):
        self.server.script("GET", "/device-session/software", stall=60)
        sock = raw_request(self.port, "GET", "/device-session/software", timeout=0.5)
        with sock:
            self.assertEqual(call(self.port, "POST", "/device-enrollment/start", ENROLLMENT)[0], 200)
            with self.assertRaises(TimeoutError):
                sock.recv(1)

    def test_a_client_that_hangs_up_mid_answer_does_not_stop_the_server(self):
        self.server.script("GET", "/device-session/software", body=b"x" * 100_000, trickle=(1000, 0.01))
        self.server.script("GET", "/device-session/status", stall=60)
        for path in ["/device-session/software", "/device-session/status"]:
            raw_request(self.port, "GET", path, timeout=5).close()
        with socket.create_connection(("127.0.0.1", self.port)):
            pass  # connects and says nothing
        self.assertEqual(call(self.port, "POST", "/device-enrollment/start", ENROLLMENT)[0], 200)

    def test_stop_ends_stalled_and_trickling_connections(self):
        server = FamilyServer().start()
        server.script("GET", "/device-session/software", stall=600)
        server.script("GET", "/device-session/status", body=b"abcdef", trickle=(1, 600))
        socks = [raw_request(server.port, "GET", path, timeout=30)
                 for path in ["/device-session/software", "/device-session/status"]]
        server.wait_for("GET", "/device-session/status")
        server.wait_for("GET", "/device-session/software")
        server.stop()
        for sock in socks:
            with sock:
                while sock.recv(4096):
                    pass  # reaches the end of the stream instead of waiting for 600 seconds


class RequestLogTest(ServerTest):
    def test_each_request_is_recorded_whole(self):
        body = {"apps": [{"package_name": "org.example.é", "label": "Café"}]}
        call(self.port, "POST", "/api/device-session/apps?x=1&y=2", body, token="abc",
             headers={"X-Trace": "t-1"})
        [request] = self.server.requests()
        self.assertEqual((request.method, request.path, request.query, request.route),
                         ("POST", "/api/device-session/apps", "x=1&y=2", "/device-session/apps"))
        self.assertEqual(request.header("authorization"), "Bearer abc")
        self.assertEqual(request.header("X-TRACE"), "t-1")
        self.assertEqual(request.header("content-type"), "application/json")
        self.assertEqual(request.json(), body)

    def test_a_get_without_body_is_recorded_with_an_empty_body(self):
        call(self.port, "GET", "/device-session/software?version=1.2.3")
        [request] = self.server.requests()
        self.assertEqual((request.body, request.query, request.header("Content-Type")), ("", "version=1.2.3", None))

    def test_control_routes_are_not_recorded(self):
        call(self.port, "POST", "/_control/plan", {"plan": {}})
        call(self.port, "GET", "/_control/requests")
        call(self.port, "GET", "/device-session/software")
        self.assertEqual([r.path for r in self.server.requests()], ["/device-session/software"])

    def test_requests_to_filters_by_method_and_route(self):
        token = linked_token(self.server)
        for method, path in [("GET", "/device-session/scan-settings"), ("POST", "/device-session/scan-settings"),
                             ("GET", "/api/device-session/scan-settings")]:
            call(self.port, method, path, {} if method == "POST" else None, token)
        self.assertEqual([r.path for r in self.server.requests_to("GET", "/device-session/scan-settings")],
                         ["/device-session/scan-settings", "/api/device-session/scan-settings"])
        self.assertEqual(len(self.server.requests_to("post", "/device-session/scan-settings")), 1)

    def test_wait_for_returns_once_enough_requests_arrived(self):
        threading.Thread(target=lambda: [call(self.port, "GET", "/device-session/software") for _ in range(3)]).start()
        self.assertEqual(len(self.server.wait_for("GET", "/device-session/software", count=3)), 3)
        with self.assertRaises(TimeoutError):
            self.server.wait_for("GET", "/device-session/software", count=4, timeout=0.1)


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.known = make_test_ca(Path(cls.folder.name) / "known")
        cls.unknown = make_test_ca(Path(cls.folder.name) / "unknown")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def fetch(self, server, host, trusted_ca):
        context = ssl.create_default_context(cafile=trusted_ca)
        url = f"https://{host}:{server.port}/device-session/software"
        try:
            with urllib.request.urlopen(url, context=context, timeout=10) as answer:
                return answer.status
        except urllib.error.HTTPError as refusal:
            return refusal.code

    def test_https_works_for_each_name_when_the_ca_is_trusted(self):
        with FamilyServer(tls=self.known) as server:
            self.assertTrue(server.base_url.startswith("https://127.0.0.1:"))
            for host in ["127.0.0.1", "localhost"]:
                with self.subTest(host):
                    self.assertEqual(self.fetch(server, host, self.known.ca_file), 401)

    def test_a_certificate_from_an_unknown_ca_fails_and_the_server_carries_on(self):
        with FamilyServer(tls=self.unknown) as server:
            with self.assertRaises(urllib.error.URLError) as failure:
                self.fetch(server, "127.0.0.1", self.known.ca_file)
            self.assertIsInstance(failure.exception.reason, ssl.SSLCertVerificationError)
            self.assertEqual(self.fetch(server, "127.0.0.1", self.unknown.ca_file), 401)

    def test_plain_http_to_the_https_server_gets_no_answer(self):
        with FamilyServer(tls=self.known) as server:
            with self.assertRaises((http.client.HTTPException, ConnectionError)):
                call(server.port, "GET", "/device-session/software")
            self.assertEqual(self.fetch(server, "127.0.0.1", self.known.ca_file), 401)


class CommandLineTest(unittest.TestCase):
    """The server in its own process, driven over HTTP the way a shell would play the parent."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.process, self.port = self.start_server()

    def start_server(self, *options):
        port_file = self.folder / f"port-{len(options)}"
        process = subprocess.Popen(
            [sys.executable, str(HERE / "family_server.py"), "--port", "0", "--port-file", str(port_file), *options],
            stderr=subprocess.PIPE)
        self.addCleanup(self.end_process, process)
        for _ in range(400):
            if port_file.exists():
                return process, int(port_file.read_text())
            if process.poll() is not None:
                self.fail(f"the server ended: {process.stderr.read().decode()}")
            time.sleep(0.05)
        self.fail("the server did not write its port")

    @staticmethod
    def end_process(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stderr.close()

    def test_a_parent_pairs_and_manages_a_device_over_the_control_routes(self):
        _, enrollment = call_json(self.port, "POST", "/device-enrollment/start", ENROLLMENT)
        token = enrollment["session_token"]
        self.assertEqual(call_json(self.port, "GET", "/_control/enrollments")[1][0]["claim_token"],
                         enrollment["claim_token"])
        self.assertEqual(call(self.port, "POST", "/_control/claim", {"claim_token": "NOSUCH00"})[0], 404)
        self.assertEqual(call(self.port, "POST", "/_control/claim", {"claim_token": enrollment["claim_token"]})[0], 200)

        _, version = call_json(self.port, "POST", "/_control/plan", {"plan": {"bedtime": "20:30"}})
        self.assertEqual(call_json(self.port, "GET", "/device-session/enforcement-plan", token=token),
                         (200, {"plan": {"bedtime": "20:30"}, "policy_version": version["policy_version"]}))

        call(self.port, "POST", "/_control/plan", {"plan": {"mine": 1}, "session_token": token})
        self.assertEqual(call_json(self.port, "GET", "/device-session/enforcement-plan", token=token)[1]["plan"],
                         {"mine": 1})

        call(self.port, "POST", "/_control/scan-settings", {"scan_enabled": True, "version": 2})
        self.assertEqual(call_json(self.port, "GET", "/device-session/scan-settings", token=token),
                         (200, {"scan_enabled": True, "version": 2}))

        call(self.port, "POST", "/_control/release", {})
        self.assertEqual(call(self.port, "GET", "/device-session/enforcement-plan", token=token)[0], 403)

    def test_scripts_and_the_request_log_over_the_control_routes(self):
        script = {"method": "POST", "path": "/device-session/heartbeat", "status": 302,
                  "headers": {"Location": "http://127.0.0.1:9/"}, "times": 1}
        self.assertEqual(call(self.port, "POST", "/_control/script", script)[0], 200)
        trickled = {"method": "GET", "path": "/device-session/software", "body": "abcdef",
                    "trickle": {"chunk": 2, "interval": 0.01}}
        self.assertEqual(call(self.port, "POST", "/_control/script", trickled)[0], 200)

        status, headers, _ = call(self.port, "POST", "/device-session/heartbeat", {"os_version": "Linux 6.1.0"})
        self.assertEqual((status, headers["Location"]), (302, "http://127.0.0.1:9/"))
        self.assertEqual(call(self.port, "POST", "/device-session/heartbeat", {})[0], 401)
        self.assertEqual(call(self.port, "GET", "/device-session/software")[2], b"abcdef")

        _, log = call_json(self.port, "GET", "/_control/requests")
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("POST", "/device-session/heartbeat"), ("POST", "/device-session/heartbeat"),
                          ("GET", "/device-session/software")])
        self.assertEqual(json.loads(log[0]["body"]), {"os_version": "Linux 6.1.0"})

        call(self.port, "POST", "/_control/clear-scripts", {})
        self.assertEqual(call(self.port, "GET", "/device-session/software")[0], 401)
        call(self.port, "POST", "/_control/reset")
        self.assertEqual(call_json(self.port, "GET", "/_control/requests"), (200, []))

    def test_a_malformed_control_request_is_refused(self):
        cases = [
            ("/_control/script", {"status": 500}, 400),
            ("/_control/script", {"method": "GET", "path": "/x", "colour": "red"}, 400),
            ("/_control/script", {"method": "GET", "path": "/x", "trickle": {"chunk": 2}}, 400),
            ("/_control/nothing", {}, 404),
        ]
        for path, body, expected in cases:
            with self.subTest(f"{path} {body}"):
                self.assertEqual(call(self.port, "POST", path, body)[0], expected)
        self.assertEqual(call(self.port, "GET", "/device-session/software")[0], 401)

    def test_sigterm_ends_the_server_cleanly(self):
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=30), 0)
        self.assertEqual(self.process.stderr.read(), b"")

    def test_tls_dir_makes_a_ca_and_serves_https(self):
        tls_dir = self.folder / "tls"
        _, port = self.start_server("--tls-dir", str(tls_dir))
        context = ssl.create_default_context(cafile=str(tls_dir / "ca.pem"))
        with self.assertRaises(urllib.error.HTTPError) as refusal:
            urllib.request.urlopen(f"https://localhost:{port}/device-session/software", context=context, timeout=10)
        self.assertEqual(refusal.exception.code, 401)

if __name__ == "__main__":
    unittest.main()
