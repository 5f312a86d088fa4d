"""The string commands and the counters end to end: tables of replies over
the exact-reply client, the same commands through python3-redis and redis-cli,
long values, lazy expiry, and conditional SETs racing each other.
(test_group_commit.py runs counters under concurrent clients.)"""

import time
import unittest

import redis

from data_server import NOT_AN_INTEGER, RESERVED, DataServerTest, arity
from differential import Error
from toolkit import in_parallel

OVERFLOW = Error("ERR increment or decrement would overflow")


class Strings(DataServerTest):
    def test_argument_counts(self):
        c = self.client()
        cases = [(("GET",), arity("GET")), (("set", "k"), arity("SET")), (("SETNX", "k"), arity("SETNX")),
                 (("SETEX", "k", "1"), arity("SETEX")), (("GETSET", "k"), arity("GETSET")),
                 (("APPEND", "k"), arity("APPEND")), (("STRLEN",), arity("STRLEN")),
                 (("GETRANGE", "k", "0"), arity("GETRANGE")), (("MGET",), arity("MGET")),
                 (("MSET",), arity("MSET")), (("MSET", "a"), arity("MSET")), (("MSET", "a", "1", "b"), arity("MSET")),
                 (("INCR",), arity("INCR")), (("DECR",), arity("DECR")), (("INCRBY", "k"), arity("INCRBY")),
                 (("DECRBY", "k"), arity("DECRBY"))]
        self.check(c, cases)
        # The count comes first, then the reserved-prefix test, then the rest.
        self.check(c, [(("SETEX", "TTL:x", "1"), arity("SETEX")), (("SETEX", "TTL:x", "x", "v"), RESERVED),
                       (("MSET", "TTL:x", "1", "b"), arity("MSET"))])
        # Arguments beyond those a command uses are ignored.
        self.check(c, [(("SET", "args:k", "v"), "OK"), (("GET", "args:k", "more"), "v"),
                       (("STRLEN", "args:k", "x"), 1), (("INCR", "args:n", "x"), 1),
                       (("GETRANGE", "args:k", "0", "0", "x"), "v"), (("SETNX", "args:k", "w", "x"), 0)])

    def test_lifetimes_and_lazy_expiry(self):
        c = self.client()
        self.check(c, [(("SET", "life:ex", "v", "EX", "100"), "OK"), (("SET", "life:px", "v", "PX", "300"), "OK"),
                       (("SET", "life:px999", "v", "PX", "999"), "OK"), (("SETEX", "life:setex", "100", "v"), "OK"),
                       (("SET", "life:zero", "v", "EX", "0"), "OK"), (("SETEX", "life:zero2", "0", "v"), "OK"),
                       (("SET", "life:zero3", "v", "PX", "0"), "OK"),
                       (("GET", "life:zero"), None), (("GET", "life:zero2"), None), (("GET", "life:zero3"), None),
                       (("GET", "life:px999"), "v"), (("TTL", "life:px999"), 0)])
        self.assertIn(c("TTL", "life:ex"), (99, 100))
        self.assertIn(c("TTL", "life:setex"), (99, 100))
        time.sleep(0.4)
        self.check(c, [(("GET", "life:px"), None), (("STRLEN", "life:px"), 0), (("GET", "life:ex"), "v")])
        # A write without a lifetime drops the deadline; MSET keeps it.
        self.check(c, [(("SET", "life:ex", "w"), "OK"), (("TTL", "life:ex"), -1),
                       (("MSET", "life:setex", "w"), "OK")])
        self.assertIn(c("TTL", "life:setex"), (98, 99, 100))
        self.check(c, [(("SETEX", "life:s", "-1", "v"), NOT_AN_INTEGER), (("SETEX", "life:s", "1x", "v"), NOT_AN_INTEGER),
                       (("SETEX", "life:s", "18446744073709551", "v"),
                        Error("ERR invalid expire time in 'setex' command")),
                       (("GET", "life:s"), None)])

    def test_values_and_edits(self):
        c = self.client()
        mib = "x" * (1 << 20)
        self.check(c, [
            (("GET", "edit:absent"), None), (("SET", "edit:empty", ""), "OK"), (("GET", "edit:empty"), ""),
            (("STRLEN", "edit:empty"), 0), (("GETRANGE", "edit:empty", "0", "-1"), ""),
            (("GETRANGE", "edit:absent", "0", "-1"), ""),
            (("APPEND", "edit:a", ""), 0), (("GET", "edit:a"), ""), (("APPEND", "edit:a", "h\u00e9"), 3),
            (("STRLEN", "edit:a"), 3),
            (("SETNX", "edit:n", "1"), 1), (("SETNX", "edit:n", "2"), 0), (("GET", "edit:n"), "1"),
            (("GETSET", "edit:g", "one"), None), (("GETSET", "edit:g", "two"), "one"), (("GET", "edit:g"), "two"),
            (("SET", "edit:big", mib), "OK"), (("STRLEN", "edit:big"), 1 << 20), (("GET", "edit:big"), mib),
            (("APPEND", "edit:big", "!"), (1 << 20) + 1), (("GETRANGE", "edit:big", "-2", "-1"), "x!"),
            (("MSET", "edit:m1", mib, "edit:m2", "", "edit:m1", "last"), "OK"),
            (("MGET", "edit:m1", "edit:m2", "edit:absent", "edit:m1"), ["last", "", None, "last"]),
        ])

    def test_getrange(self):
        c = self.client()
        c("SET", "range:k", "Hello")
        cases = [(("0", "-1"), "Hello"), (("1", "3"), "ell"), (("-3", "-1"), "llo"), (("0", "-100"), "H"),
                 (("10", "20"), ""), (("3", "1"), ""), (("-100", "100"), "Hello"), (("+0", "+0"), "H"),
                 (("a", "1"), NOT_AN_INTEGER), (("0", "1.0"), NOT_AN_INTEGER),
                 (("0", "9223372036854775808"), NOT_AN_INTEGER)]
        self.check(c, [(("GETRANGE", "range:k", *positions), reply) for positions, reply in cases])
        # A cut inside a character comes back as its raw bytes.
        raw = self.redis_py(decode_responses=False)
        raw.set("range:u", "a\u00e9z")
        self.assertEqual(raw.getrange("range:u", 1, 1), b"\xc3")
        self.assertEqual(raw.getrange("range:u", 2, 3), b"\xa9z")
        self.assertEqual(raw.getrange("range:u", 1, 2), "\u00e9".encode())

    def test_counters(self):
        c = self.client()
        self.check(c, [
            (("INCR", "ctr:a"), 1), (("DECR", "ctr:b"), -1), (("INCRBY", "ctr:a", "+5"), 6),
            (("DECRBY", "ctr:a", "-4"), 10), (("GET", "ctr:a"), "10"),
            (("SET", "ctr:z", "007"), "OK"), (("INCR", "ctr:z"), 8), (("GET", "ctr:z"), "8"),
            (("SET", "ctr:s", "abc"), "OK"),
            (("INCR", "ctr:s"), Error("ERR invalid integer value for key 'ctr:s': 'abc'")),
            (("INCRBY", "ctr:a", "5x"), NOT_AN_INTEGER), (("INCRBY", "ctr:a", ""), NOT_AN_INTEGER),
            (("DECRBY", "ctr:a", "1.5"), NOT_AN_INTEGER),
            (("SET", "ctr:max", "9223372036854775807"), "OK"), (("INCR", "ctr:max"), OVERFLOW),
            (("INCRBY", "ctr:max", "1"), OVERFLOW), (("DECRBY", "ctr:max", "-1"), OVERFLOW),
            (("INCRBY", "ctr:max", "0"), 9223372036854775807), (("GET", "ctr:max"), "9223372036854775807"),
            (("SET", "ctr:min", "-9223372036854775808"), "OK"), (("DECR", "ctr:min"), OVERFLOW),
            (("DECRBY", "ctr:min", "1"), OVERFLOW), (("GET", "ctr:min"), "-9223372036854775808"),
            # Its negation does not fit, whatever the value.
            (("DECRBY", "ctr:new", "-9223372036854775808"), OVERFLOW), (("GET", "ctr:new"), None),
            (("INCRBY", "ctr:new", "-9223372036854775808"), -9223372036854775808),
        ])
        # Counters drop a deadline; a passed one starts the counter again.
        self.check(c, [(("SET", "ctr:d", "5", "EX", "100"), "OK"), (("INCR", "ctr:d"), 6), (("TTL", "ctr:d"), -1),
                       (("SET", "ctr:e", "5", "PX", "1"), "OK")])
        time.sleep(0.01)
        self.assertEqual(c("INCR", "ctr:e"), 1)

    def test_reserved_prefixes(self):
        c = self.client()
        c("SET", "res:x", "v", "EX", "100")
        for prefix in ("TTL:", "H:", "S:", "L:", "X:", "XG:", "XC:", "XP:"):
            key = prefix + "res:x"
            for args in (("GET", key), ("SET", key, "1"), ("SETNX", key, "1"), ("SETEX", key, "1", "v"),
                         ("GETSET", key, "1"), ("APPEND", key, "1"), ("STRLEN", key), ("GETRANGE", key, "0", "1"),
                         ("MGET", "res:x", key), ("MSET", "res:y", "1", key, "1"), ("INCR", key), ("DECR", key),
                         ("INCRBY", key, "1"), ("DECRBY", key, "1")):
                with self.subTest(args=args):
                    self.assertEqual(c(*args), RESERVED)
        self.assertEqual(c("GET", "res:y"), None)
        self.assertEqual(c("GET", "res:x"), "v")
        self.assertIn(c("TTL", "res:x"), (99, 100))
        # Only the exact record prefixes are reserved.
        self.check(c, [(("SET", "ttl:res", "1"), "OK"), (("SET", "XA:res", "1"), "OK"), (("SET", "TTL", "1"), "OK")])

    def test_through_python_redis(self):
        r = self.redis_py()
        self.assertTrue(r.set("py:k", "v", ex=100))
        self.assertIn(r.ttl("py:k"), (99, 100))
        self.assertTrue(r.set("py:p", "v", px=100000))
        self.assertIsNone(r.set("py:k", "w", nx=True))
        self.assertIsNone(r.set("py:absent", "w", xx=True))
        self.assertEqual(r.get("py:k"), "v")
        # Options the server does not know are refused, not silently dropped.
        with self.assertRaisesRegex(redis.ResponseError, "^syntax error$"):
            r.set("py:k", "w", get=True)
        with self.assertRaisesRegex(redis.ResponseError, "^syntax error$"):
            r.set("py:k", "w", keepttl=True)
        self.assertEqual(r.get("py:k"), "v")
        self.assertTrue(r.setex("py:e", 50, "v"))
        self.assertTrue(r.setnx("py:n", "v"))
        self.assertFalse(r.setnx("py:n", "v"))
        self.assertEqual(r.getset("py:n", "w"), "v")
        self.assertEqual(r.append("py:n", "xy"), 3)
        self.assertEqual(r.strlen("py:n"), 3)
        self.assertEqual(r.getrange("py:n", 0, -2), "wx")
        self.assertTrue(r.mset({"py:m1": "1", "py:m2": "2"}))
        self.assertEqual(r.mget(["py:m1", "py:m2", "py:none"]), ["1", "2", None])
        self.assertEqual(r.incr("py:c"), 1)
        self.assertEqual(r.incrby("py:c", 10), 11)
        self.assertEqual(r.decr("py:c"), 10)
        self.assertEqual(r.decrby("py:c", 20), -10)
        with self.assertRaisesRegex(redis.ResponseError, "^value is not an integer or out of range$"):
            r.incrby("py:c", "x")
        with self.assertRaisesRegex(redis.ResponseError, "^key uses a reserved prefix$"):
            r.set("TTL:py:k", "1")
        big = "\u00e9" * (1 << 19)
        self.assertTrue(r.set("py:big", big))
        self.assertEqual(r.get("py:big"), big)
        self.assertEqual(r.strlen("py:big"), 1 << 20)

    def test_through_redis_cli(self):
        cases = [
            (("SET", "cli:k", "hello world"), "OK"), (("GET", "cli:k"), "hello world"),
            (("SET", "cli:k", "v", "KEEPTTL"), "ERR syntax error"), (("INCR", "cli:c"), "1"),
            (("INCRBY", "cli:c", "x"), "ERR value is not an integer or out of range"),
            (("APPEND", "cli:k", "!"), "12"), (("GETRANGE", "cli:k", "-6", "-1"), "world!"),
            (("GET", "cli:absent"), ""), (("SETEX", "cli:e", "100", "v"), "OK"),
            (("GET",), "ERR wrong number of arguments for 'GET' command"),
            (("SETNX", "cli:n", "1"), "1"), (("SETNX", "cli:n", "2"), "0"), (("GETSET", "cli:n", "3"), "1"),
            (("STRLEN", "cli:n"), "1"), (("MGET", "cli:n", "cli:k"), "3\nhello world!"), (("DECR", "cli:c"), "0"),
            (("DECRBY", "cli:c", "5"), "-5"), (("MSET", "cli:m", "1", "cli:n", "4"), "OK"), (("GET", "cli:n"), "4"),
        ]
        for args, output in cases:
            with self.subTest(args=args):
                self.assertEqual(self.cli(*args), output)
        # A 1 MiB value from standard input, read back whole.
        value = b"z" * (1 << 20)
        self.assertEqual(self.cli("-x", "SET", "cli:big", stdin=value), "OK")
        self.assertEqual(self.cli("STRLEN", "cli:big"), str(1 << 20))
        self.assertEqual(self.client()("GET", "cli:big"), value.decode())

    def test_concurrent_conditional_sets_store_once(self):
        outcomes = in_parallel(lambda i: (i, self.client()("SET", "race:once", str(i), "NX")), range(8))
        winners = [i for i, reply in outcomes if reply == "OK"]
        self.assertEqual(len(winners), 1, outcomes)
        self.assertEqual(self.client()("GET", "race:once"), str(winners[0]))


if __name__ == "__main__":
    unittest.main()
