"""What the scripted fake CLIs (fake_cli.py, fake_app_server.py) share: the
numbering of their starts, the record of a start, and a helper child left
behind in the process group."""

import json
import os
import time


def next_start(directory):
    """This start's number N (1, 2, ...); DIR/count holds the last. Written
    whole or not at all, so that a start stopped at once (a test's short
    deadline) never leaves the next one to count from nothing."""
    count_path = os.path.join(directory, "count")
    try:
        with open(count_path) as f:
            n = int(f.read().strip() or "0") + 1
    except FileNotFoundError:
        n = 1
    with open(count_path + ".tmp", "w") as f:
        f.write(str(n))
    os.replace(count_path + ".tmp", count_path)
    return n


def save_record(directory, n, record):
    """DIR/call-N.json, replaced whole, so that a reader never sees part."""
    path = os.path.join(directory, "call-%d.json" % n)
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(path + ".tmp", path)


def leave_background(directory, n, seconds):
    """A child in the same process group that holds standard output and
    error for SECONDS; its pid goes to DIR/background-N.pid."""
    pid = os.fork()
    if pid == 0:
        time.sleep(float(seconds))
        os._exit(0)
    with open(os.path.join(directory, "background-%d.pid" % n), "w") as f:
        f.write(str(pid))


def load_script(directory, n):
    """The steps of DIR/script-N.jsonl, else of DIR/script.jsonl, one JSON
    object a line; none without either."""
    script = os.path.join(directory, "script-%d.jsonl" % n)
    if not os.path.exists(script):
        script = os.path.join(directory, "script.jsonl")
    if not os.path.exists(script):
        return []
    with open(script) as f:
        return [json.loads(line) for line in f if line.strip()]
