"""Hostile input neither crashes the server nor grows its memory: huge
declared lengths, deep nesting and random bytes end only their own
connection, and a new connection still gets PONG."""

import os
import random
import socket
import time
import unittest

from harness import SharedServerTest, read_until_closed


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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


if __name__ == "__main__":
    unittest.main()
