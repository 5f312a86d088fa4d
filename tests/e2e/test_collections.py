"""The hash, list and set commands on a created database, through redis-py
and redis-cli: tables of cases per family, long values, lazy expiry of a
name that holds several kinds, and SPOP and LREM under concurrent clients.
(test_group_commit.py runs HINCRBY and pushes under concurrent clients.)"""

import time
import unittest

import redis

from data_server import NOT_AN_INTEGER, RESERVED, SYNTAX, DataServerTest, arity
from differential import Error
from toolkit import CLIENTS, in_parallel

INVALID_CURSOR = Error("ERR invalid cursor")
MIB = 1 << 20
RESERVED_NAMES = ("TTL:k", "H:k", "S:k", "L:k", "X:k", "XG:k", "XC:k", "XP:k")


class Collections(DataServerTest):
    def setUp(self):
        self.c = self.client()

    def check(self, cases):
        super().check(self.c, cases)

    def test_arity(self):
        commands = [
            ("HSET", "h", "f"), ("HSET", "h", "f", "v", "g"), ("HMSET", "h", "f"), ("HMSET", "h", "f", "v", "g"),
            ("HSETNX", "h", "f"), ("HINCRBY", "h", "f"), ("HDEL", "h"), ("HGET", "h"), ("HMGET", "h"),
            ("HEXISTS", "h"), ("HLEN",), ("HKEYS",), ("HVALS",), ("HGETALL",), ("HSCAN", "h"),
            ("LPUSH", "l"), ("RPUSH", "l"), ("LPOP",), ("RPOP",), ("LLEN",), ("LRANGE", "l", "0"),
            ("LINDEX", "l"), ("LSET", "l", "0"), ("LREM", "l", "0"),
            ("SADD", "s"), ("SREM", "s"), ("SISMEMBER", "s"), ("SMEMBERS",), ("SCARD",), ("SPOP",),
            ("SINTER",), ("SUNION",), ("SDIFF",), ("SSCAN", "s"),
        ]
        self.check([(command, arity(command[0])) for command in commands])
        # Names are upper-cased in the reply, whatever the client sent.
        self.check([(("hgetall",), arity("HGETALL"))])

    def test_argument_types(self):
        self.c("RPUSH", "typed", "a")
        self.c("HSET", "typed", "f", "1")
        cases = []
        for bad in ("x", "1.5", "", "+", " 1", "9223372036854775808"):
            cases += [
                (("HINCRBY", "typed", "f", bad), NOT_AN_INTEGER),
                (("LRANGE", "typed", bad, "1"), NOT_AN_INTEGER),
                (("LRANGE", "typed", "0", bad), NOT_AN_INTEGER),
                (("LINDEX", "typed", bad), NOT_AN_INTEGER),
                (("LSET", "typed", bad, "v"), NOT_AN_INTEGER),
                (("LREM", "typed", bad, "a"), NOT_AN_INTEGER),
            ]
        for bad in ("-1", "abc", "", "1.5", "18446744073709551616"):
            cases += [(("HSCAN", "typed", bad), INVALID_CURSOR), (("SSCAN", "typed", bad), INVALID_CURSOR)]
        for scan in ("HSCAN", "SSCAN"):
            cases += [
                ((scan, "typed", "0", "COUNT", "0"), SYNTAX),
                ((scan, "typed", "0", "count", "+0"), SYNTAX),
                ((scan, "typed", "0", "MATCH"), SYNTAX),
                ((scan, "typed", "0", "COUNT"), SYNTAX),
            ]
        self.check(cases)
        self.check([(("LRANGE", "typed", "0", "-1"), ["a"]), (("HGET", "typed", "f"), "1")])

    def test_absent_keys(self):
        self.check([
            (("HGET", "absent", "f"), None), (("HMGET", "absent", "a", "b"), [None, None]),
            (("HEXISTS", "absent", "f"), 0), (("HLEN", "absent"), 0), (("HKEYS", "absent"), []),
            (("HVALS", "absent"), []), (("HGETALL", "absent"), []), (("HDEL", "absent", "f"), 0),
            (("HSCAN", "absent", "0"), ["0", []]),
            (("LLEN", "absent"), 0), (("LRANGE", "absent", "0", "-1"), []), (("LINDEX", "absent", "0"), None),
            (("LPOP", "absent"), None), (("RPOP", "absent", "5"), None), (("LREM", "absent", "0", "x"), 0),
            (("LSET", "absent", "0", "x"), Error("ERR no such key")),
            (("SCARD", "absent"), 0), (("SMEMBERS", "absent"), []), (("SISMEMBER", "absent", "m"), 0),
            (("SREM", "absent", "m"), 0), (("SPOP", "absent"), None), (("SPOP", "absent", "3"), None),
            (("SINTER", "absent", "absent2"), []), (("SUNION", "absent"), []), (("SDIFF", "absent"), []),
            (("SSCAN", "absent", "0"), ["0", []]),
        ])

    def test_positions(self):
        self.c("RPUSH", "pos", "a", "b", "c")
        self.check([
            (("LRANGE", "pos", "-2", "-1"), ["b", "c"]), (("LRANGE", "pos", "-100", "1"), ["a", "b"]),
            (("LRANGE", "pos", "1", "100"), ["b", "c"]), (("LRANGE", "pos", "2", "1"), []),
            (("LRANGE", "pos", "0", "9223372036854775807"), ["a", "b", "c"]),
            (("LRANGE", "pos", "-9223372036854775808", "-9223372036854775808"), []),
            (("LINDEX", "pos", "-1"), "c"), (("LINDEX", "pos", "3"), None), (("LINDEX", "pos", "-4"), None),
            (("LINDEX", "pos", "9223372036854775807"), None),
            (("LSET", "pos", "-1", "z"), "OK"), (("LSET", "pos", "3", "z"), Error("ERR index out of range")),
            (("LSET", "pos", "-4", "z"), Error("ERR index out of range")),
            (("LRANGE", "pos", "0", "-1"), ["a", "b", "z"]),
            (("LPOP", "pos", "0"), None), (("LPOP", "pos", "-1"), "a"), (("RPOP", "pos", "abc"), "z"),
            (("LPOP", "pos", "18446744073709551615"), ["b"]), (("LLEN", "pos"), 0),
        ])

    def test_empty_strings(self):
        self.check([
            (("HSET", "", "", ""), 1), (("HGET", "", ""), ""), (("HGETALL", ""), ["", ""]),
            (("HEXISTS", "", ""), 1), (("HDEL", "", ""), 1),
            (("RPUSH", "", "", ""), 2), (("LRANGE", "", "0", "-1"), ["", ""]), (("LREM", "", "0", ""), 2),
            (("SADD", "", ""), 1), (("SISMEMBER", "", ""), 1), (("SMEMBERS", ""), [""]), (("SPOP", ""), ""),
        ])

    def test_one_mebibyte_values(self):
        value = "v" * MIB
        other = "w" * MIB
        self.check([
            (("HSET", "big", "f", value), 1), (("HGET", "big", "f"), value),
            (("HGETALL", "big"), ["f", value]),
            (("RPUSH", "bigl", value, other), 2), (("LINDEX", "bigl", "1"), other),
            (("LREM", "bigl", "1", value), 1), (("LPOP", "bigl"), other),
            (("SADD", "bigs", value), 1), (("SISMEMBER", "bigs", value), 1), (("SMEMBERS", "bigs"), [value]),
            (("SPOP", "bigs", "1"), [value]),
        ])
        self.assertEqual(self.cli("-x", "RPUSH", "cli:big", stdin=value.encode()), "1")
        self.assertEqual(self.cli("LINDEX", "cli:big", "0"), value)

    def test_reserved_names(self):
        # Every collection command refuses the name before it reads any other
        # argument, so the values here need not parse.
        def commands(key):
            return [("HSET", key, "f", "v"), ("HMSET", key, "f", "v"), ("HSETNX", key, "f", "v"),
                    ("HINCRBY", key, "f", "x"), ("HDEL", key, "f"), ("HGET", key, "f"), ("HMGET", key, "f"),
                    ("HEXISTS", key, "f"), ("HLEN", key), ("HKEYS", key), ("HVALS", key), ("HGETALL", key),
                    ("HSCAN", key, "x"), ("LPUSH", key, "v"), ("RPUSH", key, "v"), ("LPOP", key), ("RPOP", key, "1"),
                    ("LLEN", key), ("LRANGE", key, "x", "y"), ("LINDEX", key, "x"), ("LSET", key, "x", "v"),
                    ("LREM", key, "x", "v"), ("SADD", key, "m"), ("SREM", key, "m"), ("SISMEMBER", key, "m"),
                    ("SMEMBERS", key), ("SCARD", key), ("SPOP", key), ("SSCAN", key, "x"), ("SINTER", "s", key),
                    ("SUNION", key), ("SDIFF", "s", "t", key)]

        self.check([(command, RESERVED) for key in RESERVED_NAMES for command in commands(key)])
        # A refused multi-key read names a set that exists: it is still refused whole.
        self.check([(("SADD", "res:s", "m"), 1), (("SUNION", "res:s", "S:res:s"), RESERVED),
                    (("SMEMBERS", "res:s"), ["m"])])

    def test_redis_py_commands(self):
        r = self.redis_py()
        with self.assertWarns(DeprecationWarning):
            self.assertTrue(r.hmset("py:h", {"c": "3"}))
        # Each call goes through redis-py's own reply parsing.
        cases = [
            (lambda: r.hset("py:h", mapping={"a": "1", "b": "2"}), 2), (lambda: r.hsetnx("py:h", "a", "9"), 0),
            (lambda: r.hincrby("py:h", "a", 41), 42), (lambda: r.hget("py:h", "a"), "42"),
            (lambda: r.hmget("py:h", ["a", "none", "c"]), ["42", None, "3"]), (lambda: r.hexists("py:h", "b"), True),
            (lambda: r.hexists("py:h", "none"), False), (lambda: r.hlen("py:h"), 3),
            (lambda: r.hkeys("py:h"), ["a", "b", "c"]), (lambda: r.hvals("py:h"), ["42", "2", "3"]),
            (lambda: r.hgetall("py:h"), {"a": "42", "b": "2", "c": "3"}),
            (lambda: r.hscan("py:h", match="b*"), (0, {"b": "2"})), (lambda: r.hdel("py:h", "a", "none"), 1),
            (lambda: r.lpush("py:l", "b", "a"), 2), (lambda: r.rpush("py:l", "c", "d"), 4), (lambda: r.llen("py:l"), 4),
            (lambda: r.lrange("py:l", 0, -1), ["a", "b", "c", "d"]), (lambda: r.lindex("py:l", -1), "d"),
            (lambda: r.lset("py:l", 1, "B"), True), (lambda: r.lrem("py:l", 0, "c"), 1), (lambda: r.lpop("py:l"), "a"),
            (lambda: r.rpop("py:l", 5), ["d", "B"]), (lambda: r.lpop("py:l"), None), (lambda: r.llen("py:l"), 0),
            (lambda: r.sadd("py:s", "m", "n", "m"), 2), (lambda: r.sadd("py:t", "n", "o"), 2),
            (lambda: r.srem("py:t", "o", "none"), 1), (lambda: r.scard("py:s"), 2),
            (lambda: r.sismember("py:s", "m"), True), (lambda: r.sismember("py:s", "o"), False),
            (lambda: r.smembers("py:s"), {"m", "n"}), (lambda: r.sinter("py:s", "py:t"), {"n"}),
            (lambda: r.sunion("py:s", "py:t", "py:none"), {"m", "n"}), (lambda: r.sdiff("py:s", "py:t"), {"m"}),
            (lambda: r.sscan("py:s", match="m"), (0, ["m"])), (lambda: set(r.spop("py:s", 5)), {"m", "n"}),
            (lambda: r.spop("py:s"), None), (lambda: r.smembers("py:s"), set()),
        ]
        for i, (call, reply) in enumerate(cases):
            with self.subTest(step=i):
                self.assertEqual(call(), reply)
        for call, text in [(lambda: r.hget("H:py", "f"), "^key uses a reserved prefix$"),
                           (lambda: r.lset("py:none", 0, "v"), "^no such key$"),
                           (lambda: r.lrange("py:l", "x", 1), "^value is not an integer or out of range$"),
                           (lambda: r.sscan("py:s", cursor="x"), "^invalid cursor$")]:
            with self.assertRaisesRegex(redis.ResponseError, text):
                call()

    def test_redis_cli(self):
        cases = [
            (("RPUSH", "cli:l", "a", "b", "c"), "3"), (("LPUSH", "cli:l", "z"), "4"),
            (("LRANGE", "cli:l", "0", "-1"), "z\na\nb\nc"), (("LLEN", "cli:l"), "4"), (("LINDEX", "cli:l", "5"), ""),
            (("LINDEX", "cli:l", "-1"), "c"), (("LSET", "cli:l", "0", "y"), "OK"), (("LREM", "cli:l", "1", "y"), "1"),
            (("LPOP", "cli:l"), "a"), (("RPOP", "cli:l", "2"), "c\nb"), (("LSET", "cli:l", "0", "x"), "ERR no such key"),
            (("HSET", "cli:h", "f", "v", "g", "w"), "2"), (("HMSET", "cli:h", "e", "u"), "OK"),
            (("HSETNX", "cli:h", "f", "x"), "0"), (("HGET", "cli:h", "f"), "v"), (("HMGET", "cli:h", "g", "f"), "w\nv"),
            (("HEXISTS", "cli:h", "g"), "1"), (("HLEN", "cli:h"), "3"), (("HKEYS", "cli:h"), "e\nf\ng"),
            (("HVALS", "cli:h"), "u\nv\nw"), (("HGETALL", "cli:h"), "e\nu\nf\nv\ng\nw"),
            (("HSCAN", "cli:h", "0", "MATCH", "g"), "0\ng\nw"), (("HDEL", "cli:h", "e", "e"), "1"),
            (("HINCRBY", "cli:h", "f", "1"), "ERR invalid integer value for key 'cli:h:f': 'v'"),
            (("HINCRBY", "cli:h", "n", "-3"), "-3"),
            (("SADD", "cli:s", "m", "n"), "2"), (("SADD", "cli:t", "n"), "1"), (("SREM", "cli:s", "none"), "0"),
            (("SISMEMBER", "cli:s", "m"), "1"), (("SCARD", "cli:s"), "2"), (("SMEMBERS", "cli:t"), "n"),
            (("SINTER", "cli:s", "cli:t"), "n"), (("SDIFF", "cli:s", "cli:t"), "m"), (("SUNION", "cli:t"), "n"),
            (("SSCAN", "cli:s", "0", "MATCH", "m"), "0\nm"), (("SPOP", "cli:t"), "n"), (("SPOP", "cli:t"), ""),
            (("SSCAN", "cli:s", "0", "COUNT", "0"), "ERR syntax error"),
        ]
        for args, output in cases:
            with self.subTest(args=args):
                self.assertEqual(self.cli(*args), output)

    def test_the_name_goes_with_its_string_when_its_deadline_passes(self):
        # Collections run no expiry check: they see the name until a string
        # command finds the deadline passed and deletes every kind under it.
        self.check([
            (("SET", "lazy", "v", "PX", "100"), "OK"),
            (("HSET", "lazy", "f", "v"), 1), (("RPUSH", "lazy", "e"), 1), (("SADD", "lazy", "m"), 1),
        ])
        time.sleep(0.2)
        self.check([
            (("HGET", "lazy", "f"), "v"), (("LLEN", "lazy"), 1), (("SCARD", "lazy"), 1),
            (("GET", "lazy"), None),
            (("HGET", "lazy", "f"), None), (("LLEN", "lazy"), 0), (("SCARD", "lazy"), 0),
        ])


class ConcurrentClients(DataServerTest):
    """Eight clients at once; each read-modify-write command is one write
    transaction, so no update is lost and nothing is handed out twice."""

    def run_clients(self, work):
        """work(i, client) for each client number on a client of its own, at once."""
        clients = [self.client() for _ in range(CLIENTS)]
        return in_parallel(lambda i: work(i, clients[i]), range(CLIENTS))

    def test_spop_hands_out_each_member_once(self):
        members = [f"m{n}" for n in range(400)]
        c = self.client()
        self.assertEqual(c("SADD", "pool", *members), len(members))

        def pop_all(i, c):
            popped = []
            while (reply := c("SPOP", "pool", "3")) is not None:
                popped += reply
            return popped

        popped = [m for per_client in self.run_clients(pop_all) for m in per_client]
        self.assertEqual(sorted(popped), sorted(members))

    def test_lrem_keeps_concurrent_pushes(self):
        def work(i, c):
            for n in range(60):
                if i == 0:
                    c("LREM", "mixed", "0", "x")
                else:
                    c("RPUSH", "mixed", f"{i}:{n}", "x")

        self.run_clients(work)
        c = self.client()
        c("LREM", "mixed", "0", "x")
        elements = c("LRANGE", "mixed", "0", "-1")
        self.assertEqual(len(elements), (CLIENTS - 1) * 60)
        for i in range(1, CLIENTS):
            self.assertEqual([e for e in elements if e.startswith(f"{i}:")], [f"{i}:{n}" for n in range(60)])


if __name__ == "__main__":
    unittest.main()
