#!/usr/bin/env python3
"""A scriptable stand-in for an agent CLI's JSON-RPC app-server, for tests
that start it exactly as the application starts the real one.

    fake_app_server.py DIR [ARG...]

Each start is numbered N (1, 2, ...; DIR/count holds the last). It records
DIR/call-N.json ({"argv", "cwd", "env", "pid"}) and appends every line it
reads on standard input to DIR/received-N.jsonl as it arrives. It plays
DIR/script-N.jsonl (else DIR/script.jsonl), one JSON object a line:

    {"expect": METHOD}        wait for the next received message with that
                              method (skipping the others); its id is kept
    {"respond": RESULT}       answer the kept id with RESULT
    {"respond_error": ERROR}  answer the kept id with ERROR
    {"expect_response": ID}   wait for a response (no method) with that id
    {"send": VALUE}           VALUE as compact JSON and a line feed
    {"out": TEXT}             TEXT and a line feed, as it is
    {"err": TEXT}             TEXT and a line feed on standard error
    {"sleep": SECONDS}
    {"touch": NAME}           create DIR/NAME (a test waits for it)
    {"wait_file": NAME}       wait until DIR/NAME exists
    {"background": SECONDS}   leave a child in the same process group that
                              holds standard output and error for SECONDS;
                              its pid goes to DIR/background-N.pid
    {"ignore_term": true}     ignore SIGTERM from now on (only SIGKILL ends it)
    {"exit": CODE}            exit at once with CODE

Waiting steps give up when standard input ends (exit 3). After the last
step it reads on until standard input ends, then exits 0.
"""

import json
import os
import queue
import signal
import sys
import threading
import time

# The source tree gets no compiled copy of the shared module.
sys.dont_write_bytecode = True
import fake_start  # noqa: E402


def main():
    directory = sys.argv[1]
    n = fake_start.next_start(directory)
    fake_start.save_record(directory, n, {"argv": sys.argv[2:], "cwd": os.getcwd(),
                                          "env": dict(os.environ), "pid": os.getpid()})

    steps = fake_start.load_script(directory, n)

    received = queue.Queue()
    log = open(os.path.join(directory, "received-%d.jsonl" % n), "a")

    def read():
        for raw in sys.stdin.buffer:
            line = raw.decode("utf-8", "replace")
            log.write(line)
            log.flush()
            try:
                received.put(json.loads(line))
            except ValueError:
                pass
        received.put(None)

    threading.Thread(target=read, daemon=True).start()

    out = sys.stdout.buffer

    def send(value):
        out.write(json.dumps(value, separators=(",", ":")).encode() + b"\n")
        out.flush()

    def wait_for(match):
        while True:
            message = received.get()
            if message is None:
                os._exit(3)
            if isinstance(message, dict) and match(message):
                return message

    kept = None
    for step in steps:
        if "expect" in step:
            kept = wait_for(lambda m: m.get("method") == step["expect"]).get("id")
        elif "respond" in step:
            send({"id": kept, "jsonrpc": "2.0", "result": step["respond"]})
        elif "respond_error" in step:
            send({"error": step["respond_error"], "id": kept, "jsonrpc": "2.0"})
        elif "expect_response" in step:
            wait_for(lambda m: "method" not in m and m.get("id") == step["expect_response"])
        elif "send" in step:
            send(step["send"])
        elif "out" in step:
            out.write(step["out"].encode() + b"\n")
            out.flush()
        elif "err" in step:
            sys.stderr.write(step["err"] + "\n")
            sys.stderr.flush()
        elif "sleep" in step:
            time.sleep(float(step["sleep"]))
        elif "touch" in step:
            open(os.path.join(directory, step["touch"]), "w").close()
        elif "wait_file" in step:
            while not os.path.exists(os.path.join(directory, step["wait_file"])):
                time.sleep(0.02)
        elif "background" in step:
            fake_start.leave_background(directory, n, step["background"])
        elif "ignore_term" in step:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif "exit" in step:
            out.flush()
            os._exit(int(step["exit"]))
    while received.get() is not None:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
