"""The commands a client can use before logging in, as seen on the wire:
COMMAND's list, the argument rule for non-UTF-8 bulks, the login commands,
and the request bounds before login."""

import subprocess
import unittest

from harness import SharedServerTest, read_exactly, read_until_closed, request

NOAUTH = b"-NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.\r\n"
INVALID_ARGUMENT = b"-ERR invalid argument: arguments must be valid UTF-8 bulk strings\r\n"


class Commands(SharedServerTest):
    def exchange(self, payload, reply_length):
        with self.server.connect() as s:
            s.sendall(payload)
            return read_exactly(s, reply_length)

    def test_command_lists_92_names_and_counts_75(self):
        out = subprocess.run(["redis-cli", "-p", str(self.server.port), "COMMAND"], capture_output=True,
                             timeout=15).stdout.decode().split()
        names = [word for word in out if not word.endswith(")")]
        self.assertEqual(len(names), 92)
        self.assertEqual(names[:3], ["PING", "AUTH", "QUIT"])
        self.assertEqual(names[-1], "DEBUG")
        self.assertNotIn("VECTOR.ADD", names)
        self.assertEqual(self.server.cli("command", "count"), "75")
        self.assertEqual(self.server.cli("COMMAND", "INFO", "GET"), "")

    def test_non_utf8_argument_refuses_the_request(self):
        for payload in (request("PING", b"\xff"), request("SET", "k", b"\xc3\x28"),
                        b"*2\r\n$4\r\nPING\r\n:1\r\n", b"*2\r\n$4\r\nPING\r\n$-1\r\n"):
            with self.subTest(payload=payload):
                self.assertEqual(self.exchange(payload, len(INVALID_ARGUMENT)), INVALID_ARGUMENT)

    def test_raw_batch_passes_the_argument_check(self):
        self.assertEqual(self.exchange(request("VECTOR.ADDBATCH", "idx", b"\xff\x00\xfe"), len(NOAUTH)), NOAUTH)

    def test_login_commands_answer_before_login(self):
        for name, reply in (("auth", b"-ERR invalid credentials\r\n"), ("sauth", b"-ERR invalid secret\r\n"),
                            ("token", b"-ERR wrong number of arguments for 'TOKEN' command\r\n")):
            with self.subTest(name=name):
                self.assertEqual(self.exchange(request(name, "x"), len(reply)), reply)
        self.assertRegex(self.exchange(request("challenge", "x"), 71), rb"^\$64\r\n[0-9a-f]{64}\r\n$")
        reply = b"-ERR invalid DB index\r\n"
        self.assertEqual(self.exchange(request("select", "x"), len(reply)), reply)

    def test_every_other_command_meets_the_login_gate(self):
        for name in ("GET", "CONFIG", "SHUTDOWN", "ADMIN.LIST", "VSEARCH", "NOSUCHCOMMAND", "PI\r\nNG"):
            with self.subTest(name=name):
                self.assertEqual(self.exchange(request(name, "a"), len(NOAUTH)), NOAUTH)
        self.assertEqual(self.server.cli("PING"), "PONG")

    def test_bounds_before_login(self):
        at_bound = request("PING", *["x"] * 1023)
        self.assertEqual(self.exchange(at_bound, 7), b"$1\r\nx\r\n")
        self.assertEqual(self.exchange(request("PING", "y" * 65536), 65536 + 9)[:8], b"$65536\r\n")
        for payload in (request("PING", *["x"] * 1024), b"*1\r\n$65537\r\n"):
            with self.subTest(payload=payload[:12]):
                with self.server.connect() as s:
                    s.sendall(payload)
                    self.assertEqual(read_until_closed(s), b"")
        self.assertEqual(self.server.cli("PING"), "PONG")


if __name__ == "__main__":
    unittest.main()
