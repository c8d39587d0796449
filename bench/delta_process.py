#!/usr/bin/env python3
"""Back-end CPU per streamed delta of one real run through velk-cmd, against
curl reading the same stream from the same fake endpoint, in alternating
rounds.

The fake is an OpenAI-compatible chat completions endpoint in this process.
Each answer is N text deltas (default 2,000; ten times that with --tenfold),
written one at a time: the next is written once the reader has shown the
last one (velk-cmd printed its assistant_delta event, curl wrote its frame
out), so that every delta pays its own wake-ups, as a model's paced stream
does, and both readers are paced alike.

velk-cmd's CPU is its process's time on a CPU over the whole run, from the
assistant_send_message line to run_completed (see Cpu), divided by N;
curl's is its time from its first delta to its last, divided by N - 1. The ratio is the median of the per-round ratios, with their
spread.

usage: bench/delta_process.py build/velk-cmd [N] [rounds]
"""
import http.server
import json
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

TICK = os.sysconf("SC_CLK_TCK")


class Pacer:
    """How many deltas the reader has shown; the endpoint waits on it."""

    def __init__(self):
        self.cv = threading.Condition()
        self.seen = 0

    def reset(self):
        with self.cv:
            self.seen = 0

    def saw(self):
        with self.cv:
            self.seen += 1
            self.cv.notify_all()

    def wait_past(self, i):
        with self.cv:
            return self.cv.wait_for(lambda: self.seen > i, timeout=10)


def frame(obj):
    return b"data: " + json.dumps(obj, separators=(",", ":")).encode() + b"\n\n"


def serve(pacer, n):
    role = frame({"choices": [{"index": 0, "delta": {"role": "assistant"}}]})
    piece = frame({"choices": [{"index": 0, "delta": {"content": "token "}, "finish_reason": None}]})
    end = frame({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}) + b"data: [DONE]\n\n"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(role)
            self.wfile.flush()
            for i in range(n):
                self.wfile.write(piece)
                self.wfile.flush()
                if not pacer.wait_past(i):
                    return
            self.wfile.write(end)
            self.wfile.flush()
            self.close_connection = True

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    server.socket.setsockopt(__import__("socket").IPPROTO_TCP, __import__("socket").TCP_NODELAY, 1)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def ticks_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def threads_seconds(pid):
    """Each live thread's time on a CPU (nanoseconds, /proc/<pid>/task/*/schedstat)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[tid] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass
    return out


class Cpu:
    """The process's CPU time between two points: the sum over its threads
    to the nanosecond when the same threads lived at both (velk-cmd's are
    long-lived), else its user and system time in clock ticks (which counts
    threads that ended too)."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = threads_seconds(pid)
        self.ticks = ticks_seconds(pid)

    def since(self):
        threads = threads_seconds(self.pid)
        if threads.keys() == self.threads.keys():
            return sum(threads.values()) - sum(self.threads.values())
        return ticks_seconds(self.pid) - self.ticks


class VelkCmd:
    def __init__(self, cmd, env):
        self.p = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                  bufsize=1)
        self.next = 0

    def send(self, cmd, args):
        self.next += 1
        self.p.stdin.write(json.dumps({"id": self.next, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        return self.next

    def ask(self, cmd, args):
        i = self.send(cmd, args)
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit(f"velk-cmd ended while {cmd} was owed")
            msg = json.loads(line)
            if msg.get("id") == i:
                if "ok" not in msg:
                    raise SystemExit(f"{cmd} failed: {msg.get('err')}")
                return msg["ok"]

    def run(self, pacer, session, n):
        """CPU seconds of one run of the session."""
        pacer.reset()
        before = Cpu(self.p.pid)
        self.send("assistant_send_message", {"sessionId": session, "message": "go", "connectionId": self.connection})
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit("velk-cmd ended during the run")
            if '"assistant_delta"' in line:
                pacer.saw()
            elif '"run_completed"' in line or '"run_failed"' in line or '"run_cancelled"' in line:
                used = before.since()
                if '"run_completed"' not in line:
                    raise SystemExit("the run did not complete: " + line[:400])
                break
            elif '"err"' in line:
                raise SystemExit("velk-cmd: " + line[:400])
        if pacer.seen != n:
            raise SystemExit(f"velk-cmd showed {pacer.seen} of {n} deltas")
        return used

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def curl_run(pacer, url, n):
    """CPU seconds of curl per delta, from its first delta to its last (its
    start, connection and request left out: the stricter baseline)."""
    pacer.reset()
    body = json.dumps({"model": "m", "stream": True, "messages": [{"role": "user", "content": "go"}]})
    p = subprocess.Popen(["curl", "-sS", "-N", "-H", "Content-Type: application/json", "--data-binary", body,
                          url + "/chat/completions"], stdout=subprocess.PIPE)
    start, used = None, None
    for line in p.stdout:
        if line.startswith(b"data: ") and b'"content"' in line:
            if start is None:
                start = Cpu(p.pid)
            if pacer.seen == n - 1:
                used = start.since()  # before the answer's end is written
            pacer.saw()
    status = p.wait()
    if status != 0 or pacer.seen != n or used is None:
        raise SystemExit(f"curl: status {status}, {pacer.seen} of {n} deltas")
    return used / (n - 1)


def median(v):
    return sorted(v)[len(v) // 2]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    cmd = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    pacer = Pacer()
    server = serve(pacer, n)
    url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    root = tempfile.mkdtemp(prefix="velk-bench-delta-")
    try:
        env = dict(os.environ, HOME=os.path.join(root, "home"), VELK_HOME=os.path.join(root, "velk"),
                   XDG_CONFIG_HOME=os.path.join(root, "home", ".config"), VELK_LOG="error",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent-velk-bench")
        os.makedirs(env["HOME"], exist_ok=True)
        # The connection is written into the configuration: creating one
        # through the command stores its key in the keyring, which a
        # benchmark does without (the request then goes without a key).
        os.makedirs(env["VELK_HOME"])
        stamp = 1767225600000
        with open(os.path.join(env["VELK_HOME"], "config.json"), "w") as f:
            json.dump({"version": 1, "providerConnections": [{
                "id": "bench", "name": "Bench", "protocolId": "openai", "providerId": "custom-openai",
                "authMode": "developer_api_key", "baseUrl": url, "secretRef": "provider-connection::bench",
                "modelId": "m", "enabled": True, "createdAt": stamp, "updatedAt": stamp}]}, f)
        velk = VelkCmd(cmd, env)
        velk.connection = "bench"
        workspace = velk.ask("workspace_create", {"title": "Bench"})
        session = velk.ask("assistant_create_session", {"request": {"kind": "interactive", "context": {"workspaceId": workspace}}})
        session = session["id"] if isinstance(session, dict) else session
        velk.run(pacer, session, n)  # warm-up
        curl_run(pacer, url, n)
        velk_us, curl_us, ratios = [], [], []
        for r in range(rounds):
            if r % 2 == 0:
                v = velk.run(pacer, session, n)
                c = curl_run(pacer, url, n)
            else:
                c = curl_run(pacer, url, n)
                v = velk.run(pacer, session, n)
            velk_us.append(v * 1e6 / n)
            curl_us.append(c * 1e6)
            ratios.append(velk_us[-1] / curl_us[-1])
        velk.close()
        print(f"delta_process: {n} deltas x {rounds} rounds, back-end CPU per delta of a run through velk-cmd "
              f"{median(velk_us):.1f} us (rounds {min(velk_us):.1f}-{max(velk_us):.1f}), curl reading the same "
              f"stream {median(curl_us):.1f} us ({min(curl_us):.1f}-{max(curl_us):.1f}); ratio "
              f"{median(ratios):.2f} (rounds {min(ratios):.2f}-{max(ratios):.2f})")
    finally:
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
