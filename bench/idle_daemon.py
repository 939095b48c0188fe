"""The idle root daemon beside Debian's timekpr-next daemon, both running at once over the same
minutes inside the sandbox (bench/compare starts it there): CPU time used over the window,
memory sampled from /proc/PID/smaps_rollup (RSS, PSS and USS, the pages no other process
shares), and at the end its threads and the shared libraries it has mapped. Prints one JSON
object.

timekprd needs a system D-Bus and systemd-logind. The sandbox has no systemd, so it gets a
private system bus of its own with bench/login1_standin.py on it: a logind that answers that
nobody is logged in. timekprd then polls as it does on a machine with no user logged in
(without logind it sits in its connection retry loop instead). The stand-in's own CPU time
over the same window is reported beside, and so are the lines of timekprd's log that say it
could not reach logind.

    python3 bench/idle_daemon.py SECONDS
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import e2e

SESSION = "/var/lib/brindlecove-bench/session"
STANDIN = Path(__file__).resolve().parent / "login1_standin.py"
TIMEKPR_LOG = Path("/var/log/timekpr.log")
NO_LOGIND = "error getting DBUS login manager"
SAMPLES = 10


def cpu_seconds(pid):
    """User and system time of the process, counted in clock ticks (10 ms), which includes
    threads that have ended, and the nanoseconds its live threads have spent on a CPU."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    nanos = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            nanos += int((task / "schedstat").read_text().split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return ticks, nanos / 1e9


def cpu_used(before, after):
    """The finer count unless a thread that ended took its share away; then the coarse one."""
    ticks = after[0] - before[0]
    nanos = after[1] - before[1]
    return nanos if nanos >= ticks - 0.01 else ticks


def memory_kib(pid):
    """Rss, Pss and USS (private clean + private dirty) in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, _, rest = line.partition(":")
        values[name] = int(rest.split()[0])
    return {"rss": values["Rss"], "pss": values["Pss"],
            "uss": values["Private_Clean"] + values["Private_Dirty"]}


def threads_and_libraries(pid):
    """Threads of the process and the shared libraries it has mapped."""
    threads = len(list(Path(f"/proc/{pid}/task").iterdir()))
    libraries = set()
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        name = line.split(maxsplit=5)[5:]
        if name and ".so" in name[0]:
            libraries.add(name[0])
    return {"threads": threads, "libraries": len(libraries)}


def start_timekprd():
    """The private system bus, the logind stand-in on it, then timekprd: (timekprd, stand-in,
    why not)."""
    if not shutil.which("timekprd") or not shutil.which("dbus-daemon"):
        return None, None, "timekpr-next or dbus is not installed: run scripts/setup"
    Path("/run/dbus").mkdir(parents=True, exist_ok=True)
    subprocess.run(["dbus-daemon", "--system", "--fork", "--nopidfile"], check=True)
    standin = subprocess.Popen(["/usr/bin/python3", STANDIN], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    if standin.stdout.readline().strip() != "ready":
        standin.kill()
        return None, None, "the logind stand-in did not start"
    process = subprocess.Popen(["/usr/bin/timekprd"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    return process, standin, None


def log_lines(needle):
    """Lines of timekprd's log holding `needle`."""
    try:
        return sum(needle in line for line in TIMEKPR_LOG.read_text(errors="replace").splitlines())
    except FileNotFoundError:
        return 0


def main():
    e2e.require_sandbox()
    seconds = float(sys.argv[1])
    result = {"seconds": seconds}
    with e2e.start_family_server() as server:
        e2e.run_agent("configure", "--api", server.base_url)
        e2e.enroll(server, SESSION)
        daemon = subprocess.Popen([e2e.AGENT, "run"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL,
                                  env={**os.environ, "BRINDLECOVE_SESSION_PATH": SESSION})
        started = time.monotonic()
        server.wait_for("POST", "/device-session/heartbeat")
        result["first_sync_ms"] = (time.monotonic() - started) * 1000
        timekprd, standin, why = start_timekprd()
        result["timekprd_skipped"] = why
        time.sleep(5)  # both past their start
        pids = {"daemon": daemon.pid}
        if timekprd and timekprd.poll() is None:
            pids["timekprd"] = timekprd.pid
            pids["standin"] = standin.pid
        elif timekprd:
            result["timekprd_skipped"] = f"timekprd exited ({timekprd.returncode})"
        errors_before = log_lines(NO_LOGIND)
        cpu_start = {name: cpu_seconds(pid) for name, pid in pids.items()}
        samples = {name: [] for name in pids}
        for _ in range(SAMPLES):
            time.sleep(seconds / SAMPLES)
            for name, pid in pids.items():
                samples[name].append(memory_kib(pid))
        for name, pid in pids.items():
            used = cpu_used(cpu_start[name], cpu_seconds(pid))
            last = samples[name][-1]
            result[name] = {"cpu_seconds": used, **last,
                            "uss_max": max(s["uss"] for s in samples[name]),
                            **threads_and_libraries(pid)}
        result["requests"] = len(server.requests())
        result["timekprd_logind_errors"] = log_lines(NO_LOGIND) - errors_before
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=20)
        for process in (timekprd, standin):
            if process:
                process.kill()
                process.wait()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
