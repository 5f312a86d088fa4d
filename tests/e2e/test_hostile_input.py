"""Hostile input neither crashes the server nor grows its memory: huge
declared lengths, deep nesting and random bytes end only their own
connection, and a new connection still gets PONG."""

import os
import random
import socket
import time
import unittest

from harness import Server, SharedServerTest, base_env, read_until_closed
from toolkit import Background, rss_kib


class HostileInput(SharedServerTest):
    def assert_still_serving(self):
        self.assertIsNone(self.server.proc.poll(), "server died")
        self.assertEqual(self.server.cli("PING"), "PONG")

    def send_and_drain(self, payload, linger=0.05):
        with self.server.connect() as s:
            try:
                s.sendall(payload)
                time.sleep(linger)
                return read_until_closed(s)
            except (ConnectionResetError, BrokenPipeError, socket.timeout):
                return b""

    def test_huge_declared_lengths_are_refused_without_allocation(self):
        rss_before = rss_kib(self.server.proc.pid)
        cases = [
            b"*2147483647\r\n",
            b"$2147483647\r\n",
            b"*1\r\n$2147483647\r\n",
            b"*9223372036854775807\r\n",
            b"$-2\r\n",
            b"*-5\r\n",
            b"*1\r\n$99999999999999999999999\r\n",
        ]
        for payload in cases:
            with self.subTest(payload=payload):
                self.assertNotIn(b"+PONG", self.send_and_drain(payload))
                self.assert_still_serving()
        self.assertLess(rss_kib(self.server.proc.pid) - rss_before, 64 * 1024)

    def test_declared_length_waits_for_bytes_that_never_come(self):
        # Within the bounds a declared length only waits; the connection
        # holds nothing it has not received.
        with self.server.connect() as s:
            s.sendall(b"*1\r\n$60000\r\nabc")
            time.sleep(0.1)
            self.assert_still_serving()

    def test_deep_nesting(self):
        for depth in (9, 100, 100000):
            with self.subTest(depth=depth):
                self.send_and_drain(b"*1\r\n" * depth)
                self.assert_still_serving()

    def test_anonymous_bulk_above_64_kib_ends_the_connection(self):
        payload = b"*2\r\n$4\r\nPING\r\n$70000\r\n" + b"x" * 70000 + b"\r\n"
        self.assertEqual(self.send_and_drain(payload), b"")
        self.assert_still_serving()

    def test_random_bytes(self):
        rng = random.Random(int(os.environ.get("NUVRAKV_E2E_SEED", "7")))
        for _ in range(50):
            payload = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2048)))
            with self.server.connect() as s:
                try:
                    s.sendall(payload)
                except OSError:
                    pass
        self.assert_still_serving()


def settled_rss_kib(pid):
    """RSS once it has stopped changing for a moment (at most ~10 s)."""
    last = rss_kib(pid)
    for _ in range(50):
        time.sleep(0.2)
        now = rss_kib(pid)
        if now == last:
            return now
        last = now
    return last


def nested_request(arrays, last):
    """An array of `arrays` full arrays of 1,024 integers, then one holding
    `last` of them."""
    full = b"*1024\r\n" + b":0\r\n" * 1024
    return b"*1024\r\n" + full * arrays + b"*1024\r\n" + b":0\r\n" * last


class AnonymousMemory(unittest.TestCase):
    """What a client that never logs in can make the server hold, on a server
    of its own so that the RSS figures are its alone."""

    MIB = 1024

    def setUp(self):
        # Without the sanitizer's quarantine, which keeps freed memory
        # resident, RSS shows what the server holds.
        self.server = Server(env=base_env(ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=0"))
        self.server.start()
        self.addCleanup(self.server.close)
        self.addCleanup(self.server.stop)
        self.assertEqual(self.server.cli("PING"), "PONG")

    def hold(self, payload, connections):
        """Sends `payload` on each of `connections` new connections, which stay
        open; returns them with the server's RSS growth in KiB."""
        before = settled_rss_kib(self.server.proc.pid)
        held = []
        for _ in range(connections):
            s = self.server.connect(timeout=30)
            self.addCleanup(s.close)
            try:
                s.sendall(payload)
            except (ConnectionResetError, BrokenPipeError):
                pass
            held.append(s)
        return held, settled_rss_kib(self.server.proc.pid) - before

    def test_an_unfinished_request_of_nested_arrays(self):
        # 2.9 MiB on the wire, 700 x 1,024 elements: far past the bound on
        # the elements of one request, so the connection ends.
        payload = nested_request(700, 10)
        for connections in (1, 4):
            with self.subTest(connections=connections):
                held, growth = self.hold(payload, connections)
                self.assertLess(growth, 8 * self.MIB * connections)
                for s in held:
                    try:
                        self.assertEqual(read_until_closed(s), b"")
                    except ConnectionResetError:
                        pass  # closed with bytes unread
        self.assertEqual(self.server.cli("PING"), "PONG")

    def test_an_unfinished_request_within_the_bounds(self):
        # 4,096 elements and 1 MiB less a few bytes, the last bulk unfinished:
        # the connection waits for it and holds at most a few MiB meanwhile.
        bulk = b"$240\r\n" + b"x" * 240 + b"\r\n"
        payload = b"*4\r\n" + (b"*1023\r\n" + bulk * 1023) * 3 + b"*1023\r\n" + bulk * 1022 + bulk[:100]
        self.assertLess(len(payload), 1 << 20)
        for connections in (1, 4):
            with self.subTest(connections=connections):
                held, growth = self.hold(payload, connections)
                self.assertLess(growth, 8 * self.MIB * connections)
                for s in held:
                    s.settimeout(0.2)
                    with self.assertRaises(socket.timeout):
                        s.recv(1)
        self.assertEqual(self.server.cli("PING"), "PONG")

    def test_a_pipeline_that_is_never_read(self):
        # Replies wait to be written, but only up to the bound for clients
        # that have not logged in: the server stops reading instead.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        s.connect(("127.0.0.1", self.server.port))
        before = settled_rss_kib(self.server.proc.pid)
        # 70 MB of requests, 35 MB of replies.
        ping = b"*1\r\n$4\r\nPING\r\n"
        sender = Background(self.send_ignoring_errors, s, ping * 5_000_000)
        sender.start()
        sender.join(timeout=10)
        self.assertTrue(sender.is_alive(), "the server read more requests than it may hold")
        growth = settled_rss_kib(self.server.proc.pid) - before
        self.assertLess(growth, 16 * self.MIB)
        s.close()
        sender.join(timeout=30)
        self.assertEqual(self.server.cli("PING"), "PONG")

    @staticmethod
    def send_ignoring_errors(s, payload):
        try:
            s.sendall(payload)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
