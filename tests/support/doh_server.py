"""A local stand-in for a public DNS-over-HTTPS resolver's JSON API, on 127.0.0.1.

It answers GET /resolve?name=NAME&type=A in the shape of Google's JSON API, from answers a
test scripts per name: A records, a CNAME chain in front of them, a DNS status, or instead
another HTTP status, a redirect, a body of an exact size, after a delay. Names nobody
scripted get NXDOMAIN (status 3). Every request to /resolve is recorded. A test in the same
process drives it through the DohServer methods; one in another process through the
/_control/ routes, which take and give JSON.

CLI: doh_server.py --port 0 --port-file F [--tls-dir DIR]  (runs until SIGTERM)
"""

import json
import urllib.parse
from dataclasses import dataclass, field

from family_server import Answer, LocalServer, serve_from_command_line

TYPE_A = 1
TYPE_CNAME = 5
NXDOMAIN = 3


@dataclass
class NameScript:
    addresses: list = field(default_factory=list)
    cnames: list = field(default_factory=list)  # each alias in turn, before the A records
    status: int = 0  # the DNS status
    http_status: int = 200
    delay: float = 0
    size: int | None = None  # the body cut or padded with spaces to exactly this many bytes
    redirect: str | None = None  # answer 301 to this address instead


def _fqdn(name):
    return name if name.endswith(".") else name + "."


def dns_answer(name, script):
    """The JSON answer for name under script: the CNAME chain, then its A records."""
    records = []
    owner = _fqdn(name)
    for alias in script.cnames:
        records.append({"name": owner, "type": TYPE_CNAME, "TTL": 300, "data": _fqdn(alias)})
        owner = _fqdn(alias)
    records += [{"name": owner, "type": TYPE_A, "TTL": 300, "data": a} for a in script.addresses]
    answer = {"Status": script.status, "TC": False, "RD": True, "RA": True, "AD": False,
              "CD": False, "Question": [{"name": _fqdn(name), "type": TYPE_A}]}
    if records:
        answer["Answer"] = records
    return answer


class DohServer(LocalServer):
    def reset(self):
        """Forgets scripts and requests."""
        super().reset()
        with self._lock:
            self._scripts = {}

    def script(self, name, addresses=(), cnames=(), status=0, http_status=200, delay=0,
               size=None, redirect=None):
        """How questions for name (without its final point) are answered from now on."""
        with self._lock:
            self._scripts[name.rstrip(".")] = NameScript(
                list(addresses), list(cnames), status, http_status, delay, size, redirect)

    def answer(self, request):
        self._record(request)
        if request.method != "GET" or request.path != "/resolve":
            return Answer(status=404, body=b'{"error":"not found"}')
        query = urllib.parse.parse_qs(request.query)
        name = query.get("name", [""])[0]
        if not name or query.get("type") != ["A"]:
            return Answer(status=400, body=b'{"error":"name and type=A are required"}')
        with self._lock:
            script = self._scripts.get(name.rstrip("."), NameScript(status=NXDOMAIN))
        if script.redirect is not None:
            return Answer(status=301, body=b"", headers={"Location": script.redirect},
                          delay=script.delay)
        body = json.dumps(dns_answer(name, script)).encode()
        if script.size is not None:
            body = body[:script.size].ljust(script.size)
        return Answer(status=script.http_status, body=body, delay=script.delay)

    def control(self, method, path, body):
        try:
            args = json.loads(body) if body else {}
            match method, path:
                case "POST", "/_control/script":
                    self.script(**args)
                    return Answer()
                case "POST", "/_control/reset":
                    self.reset()
                    return Answer()
                case "GET", "/_control/requests":
                    return Answer(body=json.dumps([r.as_dict() for r in self.requests()]).encode())
        except (TypeError, ValueError) as e:
            return Answer(status=400, body=json.dumps({"error": f"bad control request: {e!r}"}).encode())
        return Answer(status=404, body=b'{"error":"no such control route"}')


if __name__ == "__main__":
    serve_from_command_line(DohServer, "Local DNS-over-HTTPS JSON server for tests.")
