"""An interactive shell session typed on a pseudo-terminal: bash -i reads
each line of a command file as a person would type it, one after the
prompt of the one before, so the session's starts are those of a terminal
(a login shell's children, a tty, job control) rather than of a script.

    python3 sigma_pty.py COMMANDS TRANSCRIPT [SECONDS-PER-COMMAND]

COMMANDS holds one command a line (blank lines and # comments skipped);
TRANSCRIPT receives what the terminal showed. Exits non-zero when a prompt
does not come back in time (the shell is then killed).
"""

import os
import pty
import select
import signal
import sys
import time

# A prompt no command's output holds, so that its arrival says the
# command before it ended.
PROMPT = "benign-pty$ "


def read_until(fd, marker, seconds, transcript):
    """Reads the terminal until marker shows; False on a time-out or an
    ended shell."""
    seen = b""
    limit = time.monotonic() + seconds
    want = marker.encode()
    while want not in seen:
        left = limit - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return False
        if not chunk:
            return False
        transcript.write(chunk)
        seen = (seen + chunk)[-4096:]
    return True


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[0], encoding="utf-8") as stream:
        commands = [line.rstrip("\n") for line in stream if line.strip() and not line.lstrip().startswith("#")]
    seconds = float(argv[2]) if len(argv) > 2 else 30.0
    environment = dict(os.environ, PS1=PROMPT, PS2="", TERM="xterm", HISTFILE=os.devnull, PAGER="cat",
                       GIT_PAGER="cat")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], environment)
    status = 0
    with open(argv[1], "wb") as transcript:
        if not read_until(fd, PROMPT, seconds, transcript):
            status = 1
        for command in commands if status == 0 else []:
            os.write(fd, command.encode() + b"\r")
            if not read_until(fd, PROMPT, seconds, transcript):
                transcript.write(b"\n[no prompt after %s]\n" % command.encode())
                status = 1
                break
        if status == 0:
            os.write(fd, b"exit\r")
            read_until(fd, "exit", 5, transcript)
    try:
        if status:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except OSError:
        pass
    os.close(fd)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
