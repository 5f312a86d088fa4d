"""Start-up and shutdown: Ctrl+C and SIGTERM, listener failures, the socket
file, directory modes, port 0, "~/" expansion and a single worker."""

import contextlib
import os
import re
import signal
import socket
import stat
import tempfile
import time
import unittest

import redis

from harness import Server, base_env
from toolkit import connect

STOP_LINES = ["Received Ctrl+C, shutting down...", "Final memory usage:", "Nuvrakv stopped."]


def messages(output):
    return [re.sub(r"^\S+ +\w+ [\w:]+: ", "", line) for line in output.splitlines()]


class Lifecycle(unittest.TestCase):
    def test_interrupt_and_terminate_stop_alike(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), Server() as server:
                self.assertEqual(server.cli("PING"), "PONG")
                self.assertEqual(server.stop(sig), 0)
                lines = [m for m in messages(server.output()) if m in STOP_LINES]
                self.assertEqual(lines, STOP_LINES)
                self.assertFalse(os.path.exists(server.socket_path))

    def test_tcp_port_in_use_stops_with_exit_code_1(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            with Server(port=taken.getsockname()[1], wait=False) as server:
                self.assertEqual(server.wait_exit(), 1)
                out = server.output()
                self.assertIn("TCP server error: Address already in use (os error 98)", out)
                self.assertIn("Nuvrakv stopped.", out)
                self.assertNotIn("Received Ctrl+C", out)
                self.assertFalse(os.path.exists(server.socket_path))

    def test_stale_socket_file_is_replaced(self):
        server = Server()
        os.makedirs(os.path.dirname(server.socket_path))
        with socket.socket(socket.AF_UNIX) as stale:
            stale.bind(server.socket_path)
        with server:
            self.assertEqual(server.cli("PING", unix=True), "PONG")

    def test_other_file_at_socket_path_is_left_alone(self):
        server = Server(wait=False)
        os.makedirs(os.path.dirname(server.socket_path))
        with open(server.socket_path, "w") as f:
            f.write("keep me")
        with server:
            self.assertEqual(server.wait_exit(), 1)
            self.assertIn(f"Unix socket error: {server.socket_path}", server.output())
            with open(server.socket_path) as f:
                self.assertEqual(f.read(), "keep me")

    def test_socket_path_length_limit(self):
        base = tempfile.mkdtemp(prefix="nuv-len-")
        for length, binds in ((107, True), (108, False)):
            path = base + "/" + "s" * (length - len(base) - 1)
            self.assertEqual(len(path), length)
            with self.subTest(length=length), Server(socket_path=path, wait=binds) as server:
                if binds:
                    self.assertEqual(server.cli("PING", unix=True), "PONG")
                else:
                    self.assertEqual(server.wait_exit(), 1)
                    self.assertIn("Unix socket error: path must be shorter than SUN_LEN", server.output())
        os.rmdir(base)

    def test_directories_are_private(self):
        old = os.umask(0o022)
        try:
            with Server() as server:
                for path in (server.data_dir, os.path.dirname(server.socket_path)):
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)
        finally:
            os.umask(old)

    def test_port_0_takes_a_system_chosen_port(self):
        with Server(port=0, wait=False) as server:
            self.assertTrue(server.wait_for_output("Redis TCP server listening on 0.0.0.0:0"))
            self.assertIn("  TCP port: 0", server.output())
            self.assertTrue(server.wait_for_output("Redis Unix socket listening on"))
            self.assertEqual(server.cli("PING", unix=True), "PONG")

    def test_home_expansion_of_the_defaults(self):
        home = tempfile.mkdtemp(prefix="nuv-home-")
        server = Server(with_defaults=False, env=base_env(HOME=home), wait=False)
        server.socket_path = os.path.join(home, ".nuvrakv", "redis.sock")
        server.args = ["--encryption-key", "k", "--admin-secret", "12345678", "-p", str(server.port)]
        with server:
            server.wait_until_listening()
            self.assertIn(f"  Data directory: {home}/.nuvrakv", server.output())
            self.assertTrue(os.path.isdir(os.path.join(home, ".nuvrakv")))
        os.system(f"rm -rf '{home}'")

    def test_directory_failure_exits_1_before_the_banner(self):
        server = Server(wait=False)
        blocker = os.path.join(server.dir.name, "file")
        with open(blocker, "w"):
            pass
        server.socket_path = os.path.join(blocker, "redis.sock")
        server.args[server.args.index("-s") + 1] = server.socket_path
        with server:
            self.assertEqual(server.wait_exit(), 1)
            self.assertRegex(server.errors(), r'^Error: Os \{ code: \d+, kind: \w+, message: "[^"]+" \}\n$')
            self.assertNotIn("Nuvrakv starting...", server.output())

    def test_accept_errors_are_retried_after_a_pause(self):
        # With many workers, some have not yet served a connection when the
        # descriptors run out.
        for workers in ("1", "15"):
            with self.subTest(workers=workers), \
                    Server(env=base_env(NUVRAKV_WORKER_THREADS=workers), max_files=64) as server:
                with self.connections_until_accept_fails(server):
                    time.sleep(1)
                    errors = server.output().count("Accept error:")
                    self.assertLess(errors, 40, "accept errors flood the log")
                self.assert_answers_ping(server)

    def test_databases_that_meet_the_descriptor_limit_are_refused_and_the_server_goes_on(self):
        # The databases take the descriptors before most workers have served
        # a connection.
        with Server(env=base_env(NUVRAKV_WORKER_THREADS="15"), max_files=1024) as server:
            admin = connect(server)
            for i in range(990):
                try:
                    admin.execute_command("DATABASE.CREATE", "key %d" % i)
                except redis.ResponseError as error:
                    self.assertIn("Too many open files", str(error))
                    break
            with self.connections_until_accept_fails(server):
                pass
            self.assertTrue(admin.ping())
            self.assertIsNone(server.proc.poll())

    @contextlib.contextmanager
    def connections_until_accept_fails(self, server):
        """Opens connections until the server logs that accepting one met the
        descriptor limit; closes them when the block ends."""
        clients = []
        try:
            while "Accept error: Too many open files (os error 24)" not in server.output():
                clients.append(server.connect())
                time.sleep(0.005)
                self.assertLess(len(clients), 200, "descriptors never ran out")
            yield
        finally:
            for s in clients:
                s.close()

    def assert_answers_ping(self, server):
        deadline = time.monotonic() + 5
        while server.cli("PING") != "PONG" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(server.cli("PING"), "PONG")

    def test_single_worker_serves_connections_concurrently(self):
        with Server(env=base_env(NUVRAKV_WORKER_THREADS="1")) as server:
            with server.connect() as waiting, server.connect() as other:
                waiting.sendall(b"*2\r\n$4\r\nPING\r\n$5\r\nab")
                other.sendall(b"*1\r\n$4\r\nPING\r\n")
                self.assertEqual(other.recv(7), b"+PONG\r\n")
                waiting.sendall(b"cde\r\n")
                self.assertEqual(waiting.recv(11), b"$5\r\nabcde\r\n")


if __name__ == "__main__":
    unittest.main()
