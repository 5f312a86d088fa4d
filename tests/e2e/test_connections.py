"""Requests through real clients: PING over TCP and the socket, pipelining,
split requests, COMMAND COUNT, shape errors, the login gate, HELLO and QUIT."""

import socket
import time
import unittest

import redis

from harness import SECRET, SharedServerTest, read_exactly, read_until_closed, request

NOAUTH = "NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow."
NOPROTO = b"-NOPROTO unsupported protocol version\r\n"
LOGIN = b"*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n" % (len(SECRET), SECRET.encode())


class Connections(SharedServerTest):
    def test_ping_over_tcp_and_socket(self):
        self.assertEqual(self.server.cli("PING"), "PONG")
        self.assertEqual(self.server.cli("PING", unix=True), "PONG")
        self.assertEqual(self.server.cli("PING", "hello"), "hello")

    def test_redis_py_over_both_listeners(self):
        for client in (redis.Redis(port=self.server.port), redis.Redis(unix_socket_path=self.server.socket_path)):
            with client:
                self.assertTrue(client.ping())
                with self.assertRaises(redis.exceptions.AuthenticationError) as caught:
                    client.get("key")
                self.assertEqual("NOAUTH " + str(caught.exception), NOAUTH)

    def test_pipelined_pings_answered_in_order(self):
        count = 1000
        pings = b"".join(b"*2\r\n$4\r\nPING\r\n$%d\r\n%d\r\n" % (len(str(i)), i) for i in range(count))
        expected = b"".join(b"$%d\r\n%d\r\n" % (len(str(i)), i) for i in range(count))
        with self.server.connect() as s:
            s.sendall(pings)
            self.assertEqual(read_exactly(s, len(expected)), expected)

    def test_replies_of_one_pipeline_over_several_reads_are_not_held_back(self):
        # 2,000 PINGs take more than one read, so their replies leave in more
        # than one write. A later write must not wait for the client to
        # acknowledge the earlier one (a delayed ACK takes at least 40 ms; the
        # first round is spared, as a new connection acknowledges at once).
        # Each round is timed by its longest wait for the next piece of the
        # replies, not as a whole: a loaded machine slows every piece, a
        # held-back write stalls one by a delayed ACK.
        count = 2000
        pings = b"*1\r\n$4\r\nPING\r\n" * count
        expected = b"+PONG\r\n" * count
        stalls = []
        with self.server.connect() as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(16):
                s.sendall(pings)
                data, longest, last = b"", 0.0, time.monotonic()
                while len(data) < len(expected):
                    chunk = s.recv(len(expected) - len(data))
                    if not chunk:
                        break
                    now = time.monotonic()
                    longest, last = max(longest, now - last), now
                    data += chunk
                self.assertEqual(data, expected)
                stalls.append(longest)
        self.assertLess(min(stalls[1:]), 0.035, "the shortest longest wait of a round but the first, in seconds")

    def test_request_split_into_single_bytes_is_answered_once(self):
        with self.server.connect() as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for byte in b"*1\r\n$4\r\nPING\r\n":
                s.sendall(bytes([byte]))
                time.sleep(0.002)
            self.assertEqual(read_exactly(s, 7), b"+PONG\r\n")
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(1)

    def test_replies_of_the_executor(self):
        cases = [
            (b"*2\r\n$7\r\nCOMMAND\r\n$5\r\nCOUNT\r\n", None),
            (b"+PING\r\n", b"-ERR invalid command format\r\n"),
            (b"*0\r\n", b"-ERR empty command\r\n"),
            (b"*-1\r\n", b"-ERR empty command\r\n"),
            (b"*1\r\n:1\r\n", b"-ERR invalid command\r\n"),
            (b"*1\r\n$3\r\nGET\r\n", ("-" + NOAUTH + "\r\n").encode()),
            (b"*1\r\n$4\r\npInG\r\n", b"+PONG\r\n"),
        ]
        with self.server.connect() as s:
            for sent, reply in cases:
                with self.subTest(sent=sent):
                    s.sendall(sent)
                    if reply is None:
                        line = s.recv(100)
                        self.assertRegex(line, rb"^:\d+\r\n$")
                    else:
                        self.assertEqual(read_exactly(s, len(reply)), reply)

    def test_quit_answers_ok_then_closes(self):
        # Requests pipelined behind QUIT are never answered; those before it are.
        cases = [
            ("logged out", b"", b"", "QUIT"),
            ("after a pipelined PING", request("PING"), b"+PONG\r\n", "QUIT"),
            ("logged in", LOGIN, b"+OK\r\n", "QUIT"),
            ("lower case", b"", b"", "quit"),
        ]
        before = self.server.output().count("Client error")
        for name, prelude, replies, word in cases:
            with self.subTest(name), self.server.connect() as s:
                s.sendall(prelude + request(word) + request("PING"))
                self.assertEqual(read_until_closed(s), replies + b"+OK\r\n")
        self.assertEqual(self.server.output().count("Client error"), before)

    def test_hello_in_every_form_is_refused_and_logs_nobody_in(self):
        forms = [("HELLO",), ("hello", "3"), ("HELLO", "2"), ("HELLO", "3", "AUTH", "default", SECRET),
                 ("HELLO", "2", "AUTH", "default", SECRET, "SETNAME", "n"), ("HELLO", "abc"), ("Hello", "3", "x", "y")]
        # A GET after them shows that HELLO's AUTH logged nobody in.
        sessions = [(b"", b"", ("-" + NOAUTH + "\r\n").encode()), (LOGIN, b"+OK\r\n", b"$-1\r\n")]
        for prelude, replies, get_reply in sessions:
            with self.server.connect() as s:
                s.sendall(prelude + b"".join(request(*form) for form in forms) + request("GET", "hello-key"))
                expected = replies + NOPROTO * len(forms) + get_reply
                self.assertEqual(read_exactly(s, len(expected)), expected, prelude)
        self.assertNotIn("HELLO", self.server.cli("COMMAND").split())

    def test_command_count_through_redis_cli(self):
        self.assertRegex(self.server.cli("COMMAND", "COUNT"), r"^\d+$")

    def test_protocol_error_ends_connection_after_earlier_replies(self):
        with self.server.connect() as s:
            s.sendall(b"*1\r\n$4\r\nPING\r\nXjunk\r\n")
            self.assertEqual(read_until_closed(s), b"+PONG\r\n")
        self.assertTrue(self.server.wait_for_output("Client error: invalid RESP type byte: X"))

    def test_half_request_then_close_is_quiet(self):
        before = self.server.output().count("Client error")
        with self.server.connect() as s:
            s.sendall(b"*2\r\n$4\r\nPING\r\n$10\r\nabc")
        time.sleep(0.2)
        self.assertEqual(self.server.output().count("Client error"), before)
        self.assertEqual(self.server.cli("PING"), "PONG")


if __name__ == "__main__":
    unittest.main()
