#!/usr/bin/env python3
"""Runs a program on a fresh pseudo-terminal and answers its prompts.

Usage: pty_drive.py PROMPT ANSWER [PROMPT ANSWER ...] -- PROGRAM [ARGS...]

The terminal is the program's controlling terminal. Each answer is typed
only once its prompt has appeared and the terminal's echo is off, followed
by a line feed; the answer "^C" types the terminal's interrupt character
alone, and "SIGTERM" or "SIGHUP" sends that signal to the program instead.
Prints "exit=N" (minus the signal's number when a signal ended it),
"echo-off=yes|no" (echo was off at every prompt), "echo-restored=yes|no"
(echo on again after the program ended), then "---" and everything the
terminal showed.
"""
import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time

TIMEOUT = 20.0


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def main():
    sep = sys.argv.index("--")
    pairs = sys.argv[1:sep]
    command = sys.argv[sep + 1:]
    master, slave = pty.openpty()

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, close_fds=True,
                            start_new_session=True, preexec_fn=take_terminal)
    shown = b""
    echo_off = True
    deadline = time.monotonic() + TIMEOUT

    def pump(wait):
        nonlocal shown
        ready, _, _ = select.select([master], [], [], wait)
        if ready:
            try:
                shown += os.read(master, 4096)
            except OSError:
                pass

    seen = 0
    for i in range(0, len(pairs), 2):
        prompt, answer = pairs[i].encode(), pairs[i + 1].encode()
        while time.monotonic() < deadline and proc.poll() is None:
            if shown.find(prompt, seen) >= 0 and not echo_on(slave):
                break
            pump(0.02)
        if proc.poll() is not None or time.monotonic() >= deadline:
            echo_off = False
            break
        seen = shown.find(prompt, seen) + len(prompt)
        if answer == b"^C":
            os.write(master, termios.tcgetattr(slave)[6][termios.VINTR])
        elif answer in (b"SIGTERM", b"SIGHUP"):
            proc.send_signal(getattr(signal, answer.decode()))
        else:
            os.write(master, answer + b"\n")

    try:
        code = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    pump(0.2)
    while True:
        before = len(shown)
        pump(0.05)
        if len(shown) == before:
            break
    print("exit=%d" % code)
    print("echo-off=%s" % ("yes" if echo_off else "no"))
    print("echo-restored=%s" % ("yes" if echo_on(slave) else "no"))
    print("---")
    sys.stdout.write(shown.decode("utf-8", "replace"))


if __name__ == "__main__":
    main()
