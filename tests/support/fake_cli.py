#!/usr/bin/env python3
"""A scriptable stand-in for an agent CLI, for tests that start it exactly as
the application starts a real one (a connection's command).

    fake_cli.py DIR [ARG...]

Each start is numbered N (1, 2, ...; DIR/count holds the last). It records
DIR/call-N.json: {"argv": [ARG...], "cwd": ..., "env": {...}, "pid": ...,
"stdin": text read so far}, rewritten whenever more standard input is read,
then plays DIR/script-N.jsonl (else DIR/script.jsonl), one JSON object a
line, in order:

    {"stdin": "all"}          read standard input to its end
    {"read_line": true}       read one line of standard input
    {"out": TEXT}             TEXT and a line feed on standard output
    {"out_json": VALUE}       VALUE as compact JSON and a line feed
    {"err": TEXT}             TEXT and a line feed on standard error
    {"err_hex": HEX, "repeat": K}
                              the bytes HEX, K times (default 1), on
                              standard error, in pieces of 64 KiB
    {"out_hex": HEX, "repeat": K}
                              the same on standard output
    {"sleep": SECONDS}
    {"background": SECONDS}   leave a child in the same process group that
                              holds standard output and error for SECONDS;
                              its pid goes to DIR/background-N.pid
    {"exit": CODE}            exit with CODE (the default at the end is 0)
    {"signal": NUMBER}        end by that signal

For agent CLIs that keep standard input open and take files as arguments:

    {"read_until": TYPE}      read lines of standard input up to and with
                              one that is a JSON object of "type" TYPE
    {"touch": NAME}           create DIR/NAME (a test waits for it)
    {"stat_arg": FLAG}        record the file named by the argument after
                              FLAG under "files": {FLAG: {"content",
                              "mode", "dir_mode"}} (modes in octal text)
"""

import json
import os
import stat
import sys
import time

# The source tree gets no compiled copy of the shared module.
sys.dont_write_bytecode = True
import fake_start  # noqa: E402


def read_until(record, wanted):
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            return
        record["stdin"] += line.decode("utf-8", "replace")
        try:
            if json.loads(line).get("type") == wanted:
                return
        except (ValueError, AttributeError):
            pass


def stat_arg(record, args, flag):
    path = args[args.index(flag) + 1]
    with open(path) as f:
        content = f.read()
    mode = stat.S_IMODE(os.stat(path).st_mode)
    dir_mode = stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode)
    record.setdefault("files", {})[flag] = {"content": content, "mode": "%o" % mode,
                                            "dir_mode": "%o" % dir_mode}


def agent_step(step, record, args, directory):
    """The steps of the agent CLIs' own; true when `step` was one."""
    if "read_until" in step:
        read_until(record, step["read_until"])
    elif "touch" in step:
        open(os.path.join(directory, step["touch"]), "w").close()
    elif "stat_arg" in step:
        stat_arg(record, args, step["stat_arg"])
    else:
        return False
    return True


def main():
    directory = sys.argv[1]
    args = sys.argv[2:]
    n = fake_start.next_start(directory)

    record = {"argv": args, "cwd": os.getcwd(), "env": dict(os.environ), "pid": os.getpid(), "stdin": ""}

    def save():
        fake_start.save_record(directory, n, record)

    save()
    steps = fake_start.load_script(directory, n)

    out = sys.stdout.buffer
    err = sys.stderr.buffer
    for step in steps:
        if agent_step(step, record, args, directory):
            save()
        elif "stdin" in step:
            record["stdin"] += sys.stdin.buffer.read().decode("utf-8", "replace")
            save()
        elif "read_line" in step:
            record["stdin"] += sys.stdin.buffer.readline().decode("utf-8", "replace")
            save()
        elif "out" in step:
            out.write(step["out"].encode() + b"\n")
            out.flush()
        elif "out_json" in step:
            out.write(json.dumps(step["out_json"], separators=(",", ":")).encode() + b"\n")
            out.flush()
        elif "err" in step:
            err.write(step["err"].encode() + b"\n")
            err.flush()
        elif "err_hex" in step or "out_hex" in step:
            to = err if "err_hex" in step else out
            chunk = bytes.fromhex(step.get("err_hex", step.get("out_hex")))
            total = chunk * int(step.get("repeat", 1))
            for i in range(0, len(total), 65536):
                to.write(total[i:i + 65536])
            to.flush()
        elif "sleep" in step:
            time.sleep(float(step["sleep"]))
        elif "background" in step:
            fake_start.leave_background(directory, n, step["background"])
        elif "exit" in step:
            out.flush()
            err.flush()
            os._exit(int(step["exit"]))
        elif "signal" in step:
            out.flush()
            err.flush()
            os.kill(os.getpid(), int(step["signal"]))
    out.flush()
    err.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
