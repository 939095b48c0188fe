"""The agent's main job as far as this build goes, played inside the sandbox: a local family
server on 127.0.0.1, the installed agent configured to talk to it, then each command that
the build has, with what it prints."""

import sys

import e2e


def show(*args):
    print(f"$ brindlecove-agent {' '.join(args)}", flush=True)
    result = e2e.run_agent(*args)
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    print(f"(exit status {result.returncode})\n", flush=True)
    return result


def main():
    e2e.require_sandbox()
    with e2e.start_family_server() as server:
        print(f"The local family server listens at {server.base_url}.\n")
        if show("configure", "--api", server.base_url).returncode != 0:
            return 1
        print("agent.json:", e2e.read_support_file("agent.json").decode(), "\n")
        for command in ("status", "folders", "model", "pair", "forget", "unfilter"):
            show(command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
