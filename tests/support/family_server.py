"""A local stand-in for the family's HTTPS JSON API, on 127.0.0.1.

It plays the whole enrollment flow (start, pending until a parent claims the code, plan,
release), records every request, and lets a test override the answer of any route:
status, body, headers, a delay, a slow trickle or a stall. A test in the same process
drives it through the FamilyServer methods; a test in another process (or a shell playing
the parent) drives it through the /_control/ routes, which take and give JSON.

CLI: family_server.py --port 0 --port-file F [--tls-dir DIR]  (runs until SIGTERM)
"""

import argparse
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
from dataclasses import asdict, dataclass, field, replace
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import NamedTuple

ROUTES = {
    ("POST", "/device-enrollment/start"),
    ("POST", "/device-session/status"),
    ("POST", "/device-session/heartbeat"),
    ("POST", "/crash-reports"),
    ("GET", "/device-session/enforcement-plan"),
    ("POST", "/device-session/apps"),
    ("POST", "/device-session/usage"),
    ("POST", "/device-session/web-activity"),
    ("POST", "/device-session/media-findings"),
    ("POST", "/device-session/media-deletions"),
    ("GET", "/device-session/scan-settings"),
    ("POST", "/device-session/scan-settings"),
    ("GET", "/device-session/software"),
}
ROUTE_PATHS = {path for _, path in ROUTES}

DEFAULT_SCAN_SETTINGS = {
    "scan_enabled": False,
    "check_photos": False,
    "check_videos": False,
    "listen_to": "off",
    "version": 0,
    "model_state": "none",
}

CLAIM_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"  # no 0/O or 1/I for a parent to confuse
CLAIM_LIFETIME = timedelta(minutes=15)


class TlsFiles(NamedTuple):
    ca_file: str
    cert_file: str
    key_file: str


def make_test_ca(directory, names=()):
    """Makes a throwaway CA and a server certificate for 127.0.0.1, ::1, localhost and
    any further host names given."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    ca = TlsFiles(str(d / "ca.pem"), str(d / "server.pem"), str(d / "server.key"))
    key_args = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    _openssl(["req", "-x509", *key_args, "-keyout", str(d / "ca.key"), "-out", ca.ca_file,
              "-subj", "/CN=Brindlecove test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _openssl(["req", "-x509", *key_args, "-keyout", ca.key_file, "-out", ca.cert_file,
              "-subj", "/CN=localhost", "-CA", ca.ca_file, "-CAkey", str(d / "ca.key"),
              "-addext", "subjectAltName=" + ",".join(
                  ["IP:127.0.0.1", "IP:::1", "DNS:localhost", *(f"DNS:{n}" for n in names)]),
              "-addext", "basicConstraints=critical,CA:FALSE",
              "-addext", "extendedKeyUsage=serverAuth"])
    return ca


def _openssl(args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def _to_json_bytes(value):
    return json.dumps(value).encode()


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: dict
    body: str
    route: str  # the route's own path once a prefix is taken off, else the path

    def header(self, name):
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)

    def as_dict(self):
        return {"method": self.method, "path": self.path, "query": self.query,
                "headers": self.headers, "body": self.body}


@dataclass
class Answer:
    status: int = 200
    body: bytes = b"{}"
    headers: dict = field(default_factory=dict)
    delay: float = 0
    trickle: tuple | None = None  # (bytes per chunk, seconds between chunks)
    stall: float | None = None  # seconds to hold the connection open and say nothing
    times: int | None = None  # None: until cleared


@dataclass
class Enrollment:
    claim_token: str
    session_token: str
    expires_at: str
    display_name: str
    platform: str
    installation_id: str
    plan: object
    policy_version: int
    profile_id: str | None = None
    released: bool = False

    @property
    def claimed(self):
        return self.profile_id is not None


def _error(status, text):
    return Answer(status=status, body=_to_json_bytes({"error": text}))


def _ok(value):
    return Answer(body=_to_json_bytes(value))


def route_of(path):
    """The route a path names, also below a prefix such as /api; else the path itself."""
    for route in ROUTE_PATHS:
        prefix = path[: -len(route)]
        if path.endswith(route) and (prefix == "" or prefix.startswith("/") and not prefix.endswith("/")):
            return route
    return path


class LocalServer:
    """A threaded HTTP or HTTPS server on 127.0.0.1 for tests. A subclass answers through
    answer(request) and control(method, path, body), each giving an Answer; /_control/
    paths go to control, every other path to answer."""

    def __init__(self, tls=None, port=0):
        self._tls = tls
        self._requested_port = port
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self._connections = set()
        self._httpd = None
        self._thread = None
        self.reset()

    def reset(self):
        """Forgets the requests; a subclass forgets its own state too."""
        with self._lock:
            self._log = []

    def requests(self):
        """Every request answered, in order (control routes are not recorded)."""
        with self._lock:
            return list(self._log)

    def _record(self, request):
        with self._lock:
            self._log.append(request)
            self._lock.notify_all()

    # --- lifecycle

    def start(self):
        context = None
        if self._tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(self._tls.cert_file, self._tls.key_file)
        self._stopping.clear()
        self._httpd = _HttpServer(("127.0.0.1", self._requested_port), self, context)
        # A short poll interval lets stop() return at once rather than after half a second.
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Ends every connection and the server; a second call does nothing."""
        if self._httpd is None:
            return
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._lock:
            for connection in list(self._connections):
                _close_quietly(connection)
        self._thread.join()
        self._httpd = None

    def __enter__(self):
        # Also takes a server that was started already, as e2e.start_family_server gives.
        return self if self._httpd else self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def base_url(self):
        scheme = "https" if self._tls else "http"
        return f"{scheme}://127.0.0.1:{self.port}"


class FamilyServer(LocalServer):
    # --- the parent and the test

    def reset(self):
        """Forgets scripts, requests, enrollments, plans and scan settings."""
        super().reset()
        with self._lock:
            self._scripts = {}
            self._enrollments = []
            self._policy_version = 1
            self._default_plan = {}
            self._scan_settings = dict(DEFAULT_SCAN_SETTINGS)

    def script(self, method, path, status=200, body=None, json=None, headers=None,
               delay=0, trickle=None, stall=None, times=None):
        """Queues an answer for (method, path); queued answers are used in order, and one
        without a count stays until cleared. body is raw bytes or text; json is encoded."""
        if json is not None:
            body = _to_json_bytes(json)
        elif body is None:
            body = b""
        elif isinstance(body, str):
            body = body.encode()
        answer = Answer(status, body, dict(headers or {}), delay,
                        tuple(trickle) if trickle else None, stall, times)
        with self._lock:
            self._scripts.setdefault((method.upper(), route_of(path)), []).append(answer)

    def clear_scripts(self, method=None, path=None):
        with self._lock:
            for key in list(self._scripts):
                if (method is None or key[0] == method.upper()) and (path is None or key[1] == route_of(path)):
                    del self._scripts[key]

    def requests_to(self, method, path):
        route = route_of(path)
        return [r for r in self.requests() if r.method == method.upper() and r.route == route]

    def wait_for(self, method, path, count=1, timeout=30):
        """Waits until at least count requests reached (method, path); returns them."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.requests_to(method, path)) >= count, timeout):
                raise TimeoutError(f"{count} request(s) to {method} {path} did not arrive")
        return self.requests_to(method, path)

    def enrollments(self):
        with self._lock:
            return [replace(e) for e in self._enrollments]

    def claim(self, claim_token, profile_id="profile-1"):
        """A parent enters the code. Returns False when no pending enrollment has it."""
        with self._lock:
            for e in self._enrollments:
                if e.claim_token == claim_token.strip().upper() and not e.claimed:
                    e.profile_id = profile_id
                    return True
            return False

    def set_plan(self, plan, session_token=None):
        """Sets the plan of one enrollment, or of all and of those still to come.
        Returns the new policy version."""
        with self._lock:
            self._policy_version += 1
            if session_token is None:
                self._default_plan = plan
            for e in self._enrollments:
                if session_token in (None, e.session_token):
                    e.plan = plan
                    e.policy_version = self._policy_version
            return self._policy_version

    def set_scan_settings(self, settings):
        with self._lock:
            self._scan_settings = dict(settings)

    def release(self, session_token=None):
        """The family releases one device, or all."""
        with self._lock:
            for e in self._enrollments:
                if session_token in (None, e.session_token):
                    e.released = True

    # --- answering

    def _scripted(self, method, route):
        with self._lock:
            queue = self._scripts.get((method, route))
            if not queue:
                return None
            answer = queue[0]
            if answer.times is not None:
                answer.times -= 1
                if answer.times <= 0:
                    queue.pop(0)
            return answer

    def answer(self, request):
        self._record(request)
        scripted = self._scripted(request.method, request.route)
        if scripted is not None:
            return scripted
        if (request.method, request.route) not in ROUTES:
            if request.route in ROUTE_PATHS:
                return _error(405, "method not allowed")
            return _error(404, "not found")
        body = _json_object(request.body)
        if body is None:
            return _error(400, "the body is not a JSON object")
        if request.route == "/device-enrollment/start":
            return self._start_enrollment(body)
        return self._device_session(request)

    def _start_enrollment(self, body):
        keys = ("display_name", "platform", "installation_id")
        if not all(isinstance(body.get(k), str) for k in keys):
            return _error(400, "display_name, platform and installation_id are required")
        expires = datetime.now(timezone.utc) + CLAIM_LIFETIME
        with self._lock:
            e = Enrollment(
                claim_token="".join(secrets.choice(CLAIM_ALPHABET) for _ in range(8)),
                session_token=secrets.token_urlsafe(32),
                expires_at=expires.strftime("%Y-%m-%dT%H:%M:%SZ"),
                display_name=body["display_name"], platform=body["platform"],
                installation_id=body["installation_id"],
                plan=self._default_plan, policy_version=self._policy_version)
            self._enrollments.append(e)
        return _ok({"claim_token": e.claim_token, "session_token": e.session_token,
                    "expires_at": e.expires_at})

    def _device_session(self, request):
        authorization = request.header("Authorization") or ""
        token = authorization.removeprefix("Bearer ")
        with self._lock:
            e = next((e for e in self._enrollments if e.session_token == token), None)
            if not authorization.startswith("Bearer ") or e is None:
                return _error(401, "unauthorized")
            if e.released:
                return _error(403, "device released")
            if not e.claimed:
                return _error(409, "pending")
            match request.method, request.route:
                case "GET", "/device-session/enforcement-plan":
                    return _ok({"plan": e.plan, "policy_version": e.policy_version})
                case "POST", "/device-session/heartbeat" | "/device-session/status":
                    return _ok({"status": "linked", "profile_id": e.profile_id,
                                "policy_version": e.policy_version})
                case "GET", "/device-session/scan-settings":
                    return _ok(self._scan_settings)
                case _:
                    return _ok({})

    def control(self, method, path, body):
        """The /_control/ routes: the same operations as the methods above, in JSON."""
        args = _json_object(body) or {}
        try:
            return self._control(method, path, args)
        except (KeyError, TypeError, ValueError) as e:
            return _error(400, f"bad control request: {e!r}")

    def _control(self, method, path, args):
        match method, path:
            case "POST", "/_control/script":
                if isinstance(args.get("trickle"), dict):
                    args["trickle"] = (args["trickle"]["chunk"], args["trickle"]["interval"])
                self.script(args.pop("method"), args.pop("path"), **args)
                return _ok({})
            case "POST", "/_control/clear-scripts":
                self.clear_scripts(args.get("method"), args.get("path"))
                return _ok({})
            case "POST", "/_control/reset":
                self.reset()
                return _ok({})
            case "GET", "/_control/requests":
                return _ok([r.as_dict() for r in self.requests()])
            case "GET", "/_control/enrollments":
                return _ok([asdict(e) for e in self.enrollments()])
            case "POST", "/_control/claim":
                if self.claim(args.get("claim_token", ""), args.get("profile_id", "profile-1")):
                    return _ok({})
                return _error(404, "no pending enrollment has this claim token")
            case "POST", "/_control/plan":
                version = self.set_plan(args.get("plan", {}), args.get("session_token"))
                return _ok({"policy_version": version})
            case "POST", "/_control/scan-settings":
                self.set_scan_settings(args)
                return _ok({})
            case "POST", "/_control/release":
                self.release(args.get("session_token"))
                return _ok({})
        return _error(404, "no such control route")


def _json_object(text):
    """The body as a JSON object; an empty body counts as an empty object, anything
    that is not an object as None."""
    if not text:
        return {}
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def _close_quietly(connection):
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    connection.close()


class _HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, owner, tls_context):
        self.owner = owner
        self.tls_context = tls_context
        super().__init__(address, _Handler)

    def finish_request(self, connection, client_address):
        if self.tls_context:
            # The handshake waits for the handler's setup, in this connection's own thread,
            # so a client that stalls in it never holds up the accepting loop.
            connection = self.tls_context.wrap_socket(
                connection, server_side=True, do_handshake_on_connect=False)
        with self.owner._lock:
            self.owner._connections.add(connection)
        try:
            super().finish_request(connection, client_address)
        finally:
            with self.owner._lock:
                self.owner._connections.discard(connection)
            _close_quietly(connection)

    def handle_error(self, request, client_address):
        # A client that hangs up, times out or refuses our certificate is ordinary here.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60  # an idle keep-alive connection ends after this
    # Headers and body go out in separate writes: with Nagle's algorithm on, each answer on a
    # reused connection waits for the client's delayed acknowledgement (40 ms).
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", errors="replace")
        owner = self.server.owner
        if path.startswith("/_control/"):
            answer = owner.control(self.command, path, body)
        else:
            request = Request(self.command, path, query, dict(self.headers.items()), body, route_of(path))
            answer = owner.answer(request)
        self._send(answer)

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def _send(self, answer):
        stopping = self.server.owner._stopping
        if answer.stall is not None:
            stopping.wait(answer.stall)
            self.close_connection = True
            return
        stopping.wait(answer.delay)
        self.send_response(answer.status)
        headers = {"content-type": ("Content-Type", "application/json"),
                   "content-length": ("Content-Length", str(len(answer.body)))}
        headers.update({name.lower(): (name, value) for name, value in answer.headers.items()})
        for name, value in headers.values():
            self.send_header(name, value)
        self.end_headers()
        if answer.trickle is None:
            self.wfile.write(answer.body)
            return
        size, interval = answer.trickle
        for start in range(0, len(answer.body), size):
            if start:
                stopping.wait(interval)
            self.wfile.write(answer.body[start:start + size])


def serve_from_command_line(server_class, description):
    """The CLI of a LocalServer subclass: --port, --port-file and --tls-dir; runs until
    SIGTERM."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True, help="written with the port once listening")
    parser.add_argument("--tls-dir", help="serve HTTPS with the test CA in this folder (made when absent)")
    args = parser.parse_args()

    tls = None
    if args.tls_dir:
        d = Path(args.tls_dir)
        tls = TlsFiles(str(d / "ca.pem"), str(d / "server.pem"), str(d / "server.key"))
        if not Path(tls.cert_file).exists():
            tls = make_test_ca(d)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    server = server_class(tls=tls, port=args.port).start()
    # Written whole and then renamed, so a reader never sees half a number.
    temporary = f"{args.port_file}.{os.getpid()}"
    Path(temporary).write_text(f"{server.port}\n")
    os.rename(temporary, args.port_file)
    done.wait()
    server.stop()


if __name__ == "__main__":
    serve_from_command_line(FamilyServer, "Local family server for tests.")
