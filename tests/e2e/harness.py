"""Starts the real nuvrakv binary (NUVRAKV_BINARY) for end-to-end tests.

Each server gets a free TCP port, a temporary data directory and a socket
path inside it; `Server` always stops the process it started, also when a
test fails.
"""

import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("NUVRAKV_BINARY", "nuvrakv")
SECRET = "e2e-admin-secret"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(**overrides):
    """The environment of a server: NO_COLOR on and no inherited log filter,
    so lines are plain; a value of None removes the variable."""
    env = dict(os.environ)
    for name in ("NUVRAKV_LOG", "NUVRAKV_ENCRYPTION_KEY", "NUVRAKV_ADMIN_SECRET", "NUVRAKV_WORKER_THREADS"):
        env.pop(name, None)
    env["NO_COLOR"] = "1"
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    for name, value in overrides.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_binary(args, env=None, timeout=30):
    """Runs the binary to its end; returns (exit code, stdout, stderr)."""
    done = subprocess.run([BINARY, *args], env=env or base_env(), capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


class Server:
    """One running server. Use as a context manager."""

    def __init__(self, extra_args=(), env=None, port=None, socket_path=None, wait=True,
                 with_defaults=True, max_files=None, program=None):
        self.dir = tempfile.TemporaryDirectory(prefix="nuv-")
        self.data_dir = os.path.join(self.dir.name, "data")
        self.socket_path = socket_path or os.path.join(self.dir.name, "run", "redis.sock")
        self.port = free_port() if port is None else port
        args = []
        if with_defaults:
            args = ["--encryption-key", "e2e-key", "--admin-secret", SECRET, "-d", self.data_dir,
                    "-s", self.socket_path, "-p", str(self.port)]
        self.args = args + list(extra_args)
        self.stdout_path = os.path.join(self.dir.name, "stdout.log")
        self.stderr_path = os.path.join(self.dir.name, "stderr.log")
        self.env = env or base_env()
        self.program = program or BINARY  # or a script that starts the binary in its place
        self.proc = None
        self.wait = wait
        self.max_files = max_files
        self._kept = None

    def __enter__(self):
        if self.proc is None:  # else started already, as by toolkit.start_server
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.close()

    def close(self):
        """Removes the temporary directory; the output stays readable."""
        self._kept = (self.output(), self.errors())
        self.dir.cleanup()
        if "Sanitizer" in self._kept[1]:
            raise AssertionError("sanitizer report from the server:\n" + self._kept[1])

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.program, *self.args], stdout=out, stderr=err, env=self.env,
                                         preexec_fn=self._limit_files if self.max_files else None)
        if self.wait:
            self.wait_until_listening()

    def _limit_files(self):
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.max_files, self.max_files))

    def wait_until_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}:\n{self.output()}{self.errors()}")
            if os.path.exists(self.socket_path) and self._tcp_ready():
                return
            time.sleep(0.02)
        raise AssertionError("server did not start listening:\n" + self.output())

    def _tcp_ready(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGINT):
        """Stops the server (if still running); returns its exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def output(self):
        return self._kept[0] if self._kept else _read_text(self.stdout_path)

    def errors(self):
        return self._kept[1] if self._kept else _read_text(self.stderr_path)

    def wait_for_output(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            time.sleep(0.02)
        return False

    def connect(self, timeout=5.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def cli(self, *args, unix=False):
        """Runs redis-cli against this server; returns its stdout, stripped."""
        target = ["-s", self.socket_path] if unix else ["-p", str(self.port)]
        done = subprocess.run(["redis-cli", *target, *args], capture_output=True, timeout=15)
        return done.stdout.decode(errors="replace").strip()


class SharedServerTest(unittest.TestCase):
    """Test cases that share one server, started once for the class with
    `server_options` (Server's arguments) and stopped after its last case,
    also when a subclass's own class set-up fails."""

    server_options = {}

    @classmethod
    def setUpClass(cls):
        cls.server = Server(**cls.server_options)
        cls.addClassCleanup(cls.server.close)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def request(*parts):
    """One request in RESP: an array of bulks, str and numbers as UTF-8."""
    out = b"*%d\r\n" % len(parts)
    for part in parts:
        data = part if isinstance(part, bytes) else str(part).encode()
        out += b"$%d\r\n%s\r\n" % (len(data), data)
    return out


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_until_closed(sock, limit=1 << 20):
    data = b""
    while len(data) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data
