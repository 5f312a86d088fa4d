"""Requests sent as one pipeline over a raw socket: the writes among them may
share commits, but the replies, their order and what is stored are exactly
those of a client that waits for each reply; session changes take effect at
their place; and a client that leaves mid-pipeline leaves a healthy server.
Pipelines whose replies fill the socket buffers before the client reads
finish too. (test_group_commit.py runs counters and pushes from pipelining
clients at once; test_storage.py kills a server under pipelining writers.)"""

import socket
import struct
import time
import unittest

import redis

from harness import SECRET, SharedServerTest, request
from toolkit import CLIENTS, Background, in_parallel


def read_reply(f):
    """One whole reply, as the bytes it came in."""
    line = f.readline()
    if not line.endswith(b"\r\n"):
        raise ConnectionError("connection closed mid-reply: %r" % line)
    kind, size = line[:1], line[1:-2]
    if kind == b"$" and int(size) >= 0:
        return line + f.read(int(size) + 2)
    if kind == b"*":
        return line + b"".join(read_reply(f) for _ in range(max(int(size), 0)))
    return line


class RawClient:
    def __init__(self, server, db=None, login=True):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        self.file = self.sock.makefile("rb")
        if login:
            assert self.one_at_a_time([("SAUTH", SECRET)]) == [b"+OK\r\n"]
        if db is not None:
            assert self.one_at_a_time([("SELECT", db)]) == [b"+OK\r\n"]

    def one_at_a_time(self, commands):
        replies = []
        for command in commands:
            self.sock.sendall(request(*command))
            replies.append(read_reply(self.file))
        return replies

    def pipelined(self, commands):
        self.sock.sendall(b"".join(request(*command) for command in commands))
        return [read_reply(self.file) for _ in commands]

    def close(self):
        self.file.close()
        self.sock.close()


# Writes that succeed, writes that fail in different ways (in the argument
# checks, or in the backend after reading what they would change) and reads
# of the same keys, with runs of writes long enough to share commits.
MIXED = [
    ("SET", "s", "1"), ("INCR", "s"), ("INCRBY", "s", "41"), ("GET", "s"),
    ("SET", "text", "not a number"), ("INCR", "text"), ("APPEND", "text", "!"), ("INCR", "text"), ("GET", "text"),
    ("SET", "big", str(2 ** 63 - 1)), ("INCR", "big"), ("DECRBY", "big", "1"), ("INCRBY", "big", "2"),
    ("DECRBY", "big", str(-2 ** 63)), ("INCRBY", "big", "x"), ("GET", "big"),
    ("LPUSH", "l", "a"), ("LPUSH", "l", "b"), ("RPUSH", "l", "c"), ("LSET", "l", "9", "z"), ("LSET", "nol", "0", "z"),
    ("LSET", "l", "0", "B"), ("LPOP", "l"), ("RPUSH", "l", "d", "e"), ("LRANGE", "l", "0", "-1"),
    ("HSET", "h", "f", "1"), ("HINCRBY", "h", "f", "2"), ("HSET", "h", "g", "text"), ("HINCRBY", "h", "g", "1"),
    ("HINCRBY", "h", "f", str(2 ** 63 - 1)), ("HSET", "h", "x", "1", "y"), ("HSET", "h", "p", "1", "q", "2"),
    ("HDEL", "h", "p"), ("HSETNX", "h", "f", "0"), ("HGETALL", "h"),
    ("SADD", "set", "a", "b"), ("SADD", "set", "a"), ("SREM", "set", "b", "c"), ("SMEMBERS", "set"),
    ("SETNX", "s", "0"), ("SETNX", "fresh", "0"), ("GETSET", "fresh", "1"), ("SET", "fresh", "2", "XX"),
    ("SET", "absent", "2", "XX"), ("SET", "fresh", "3", "NX"), ("SET", "fresh", "4", "EX", "0"), ("MGET", "fresh", "absent"),
    ("MSET", "m1", "1", "m2", "2"), ("MSET", "m1"), ("DEL", "m1", "absent"), ("INCR",), ("NOSUCH", "x"),
    ("XADD", "st", "1-1", "f", "v"), ("XADD", "st", "1-1", "f", "w"), ("XADD", "st", "1-2", "f", "w"), ("XLEN", "st"),
    ("EXPIRE", "m2", "100"), ("SET", "m2", "3"), ("TTL", "m2"), ("PING",), ("INCR", "m2"),
    ("SPOP", "set"), ("SCARD", "set"), ("DEL", "s", "l", "h"), ("INCR", "s"), ("EXISTS", "s", "l", "h"),
]


class Pipelines(SharedServerTest):
    def database(self):
        admin = RawClient(self.server)
        reply = admin.one_at_a_time([("DATABASE.CREATE", "pipeline key")])[0]
        admin.close()
        self.assertRegex(reply, rb"^:\d+\r\n$")
        return int(reply[1:-2])

    def test_a_pipeline_answers_as_one_request_at_a_time(self):
        commands = MIXED * 3
        one = RawClient(self.server, self.database())
        expected = one.one_at_a_time(commands)
        many = RawClient(self.server, self.database())
        self.assertEqual(many.pipelined(commands), expected)
        # What is stored is the same too.
        keys = ["s", "text", "big", "l", "h", "set", "fresh", "absent", "m1", "m2", "st"]
        reads = [("TYPE", k) for k in keys] + [("MGET", *keys), ("LRANGE", "l", "0", "-1"), ("HGETALL", "h"),
                                                ("XRANGE", "st", "-", "+"), ("DBSIZE",)]
        self.assertEqual(many.one_at_a_time(reads), one.one_at_a_time(reads))
        self.assertIn(b"-ERR value is not an integer or out of range\r\n", expected)
        one.close()
        many.close()

    def test_session_changes_take_effect_at_their_place(self):
        first, second = self.database(), self.database()
        c = RawClient(self.server, login=False)
        commands = [
            ("SET", "a", "refused"), ("SAUTH", SECRET), ("SELECT", first), ("SET", "a", "1"), ("INCR", "a"),
            ("SELECT", second), ("SET", "a", "10"), ("INCR", "a"), ("INCR", "a"), ("SELECT", first), ("GET", "a"),
            ("INCR", "a"), ("SELECT", second), ("GET", "a"), ("SET", "b", "before quit"), ("QUIT",),
            ("SET", "b", "after quit"),
        ]
        c.sock.sendall(b"".join(request(*command) for command in commands))
        replies = [read_reply(c.file) for _ in range(16)]
        self.assertEqual(replies, [
            b"-NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.\r\n",
            b"+OK\r\n", b"+OK\r\n", b"+OK\r\n", b":2\r\n", b"+OK\r\n", b"+OK\r\n", b":11\r\n", b":12\r\n", b"+OK\r\n",
            b"$1\r\n2\r\n", b":3\r\n", b"+OK\r\n", b"$2\r\n12\r\n", b"+OK\r\n", b"+OK\r\n",
        ])
        self.assertEqual(c.file.read(), b"")
        c.close()
        check = RawClient(self.server)
        self.assertEqual(check.one_at_a_time([("GET", "a"), ("SELECT", first), ("GET", "a"), ("SELECT", second),
                                              ("MGET", "a", "b")]),
                         [b"$-1\r\n", b"+OK\r\n", b"$1\r\n3\r\n", b"+OK\r\n", b"*2\r\n$2\r\n12\r\n$11\r\nbefore quit\r\n"])
        check.close()

    def test_clients_leaving_mid_pipeline_leave_the_server_healthy(self):
        db = self.database()
        commands = b"".join(request("INCR", "counter") + request("LPUSH", "list", "x" * 100) for _ in range(3000))

        def leave(i):
            c = RawClient(self.server, db)
            c.sock.sendall(commands[: len(commands) // (i + 1)])
            if i % 2:
                # A reset rather than an orderly end.
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()

        for _ in range(3):
            in_parallel(leave, range(CLIENTS))
        c = RawClient(self.server, db)
        # The server may still be applying what the clients sent; once that
        # settles, each write is there whole or not at all, in its client's
        # order: a client that left can have had its INCR applied without
        # the LPUSH after it, never the other way round.
        settled, last = None, None
        for _ in range(100):
            length, counter = c.one_at_a_time([("LLEN", "list"), ("GET", "counter")])
            settled = last == (length, counter)
            if settled:
                break
            last = (length, counter)
            time.sleep(0.1)
        self.assertTrue(settled)
        unpaired = int(counter.split(b"\r\n")[1]) - int(length[1:-2])
        self.assertTrue(0 <= unpaired <= 3 * CLIENTS, (counter, length))
        self.assertEqual(c.pipelined([("PING",)] * 3), [b"+PONG\r\n"] * 3)
        c.close()


class BigPipelines(SharedServerTest):
    """redis-py sends a whole pipeline before it reads a reply, so the server
    must go on reading while replies wait to be written."""

    TIMEOUT = 60

    def test_pipelines_larger_than_the_socket_buffers_finish(self):
        with redis.Redis(port=self.server.port, password=SECRET) as admin:
            db = admin.execute_command("DATABASE.CREATE", "big pipelines")
        client = redis.Redis(port=self.server.port, password=SECRET, db=db, socket_timeout=self.TIMEOUT)
        self.addCleanup(client.close)
        for count, size in ((16, 1 << 20), (200, 100_000)):
            with self.subTest(count=count, size=size):
                values = [bytes([65 + i % 26]) * size for i in range(count)]
                pipe = client.pipeline(transaction=False)
                for i, value in enumerate(values):
                    pipe.set("key:%d" % i, value)
                    pipe.get("key:%d" % i)
                started = time.monotonic()
                replies = pipe.execute()
                self.assertLess(time.monotonic() - started, self.TIMEOUT / 2)
                self.assertEqual(replies, [item for value in values for item in (True, value)])
                client.flushdb()

    def test_a_client_that_sends_more_than_the_bound_without_reading_is_served_once_it_reads(self):
        # 130 MB of GET replies to 29 KB of requests: the server stops
        # reading at its bound and goes on as soon as the replies are read.
        with redis.Redis(port=self.server.port, password=SECRET) as admin:
            db = admin.execute_command("DATABASE.CREATE", "unread replies")
        c = RawClient(self.server, db)
        value = b"v" * 100_000
        self.assertEqual(c.one_at_a_time([("SET", "k", value)]), [b"+OK\r\n"])
        count = 1300
        with Background(c.sock.sendall, request("GET", "k") * count):
            time.sleep(1)
            replies = [read_reply(c.file) for _ in range(count)]
        self.assertEqual(set(replies), {b"$100000\r\n" + value + b"\r\n"})
        self.assertEqual(c.pipelined([("PING",)]), [b"+PONG\r\n"])
        c.close()


if __name__ == "__main__":
    unittest.main()
