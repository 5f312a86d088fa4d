"""The key commands end to end: DEL, EXISTS, EXPIRE, TTL and TYPE over
every kind of key, KEYS patterns, and SCAN's pages, options and refusals,
through the RESP client, python3-redis and redis-cli."""

import time
import unittest

import redis

from data_server import NOT_AN_INTEGER, RESERVED, SYNTAX, DataServerTest, arity
from differential import Error


class Keys(DataServerTest):
    def store_other_kinds(self, c, prefix):
        """A hash, a list and a set named prefix + their kind; the kinds."""
        for command in (("HSET", prefix + "hash", "f", "v"), ("RPUSH", prefix + "list", "e"),
                        ("SADD", prefix + "set", "m")):
            self.assertEqual(c(*command), 1)
        return ["hash", "list", "set"]

    def test_argument_counts_and_reserved_prefixes(self):
        c = self.client()
        self.check(c, [(("DEL",), arity("DEL")), (("EXISTS",), arity("EXISTS")), (("EXPIRE", "k"), arity("EXPIRE")),
                       (("TTL",), arity("TTL")), (("TYPE",), arity("TYPE")), (("SCAN",), arity("SCAN"))])
        c("SET", "kres:a", "v")
        self.check(c, [(("DEL", "kres:a", "H:kres:a:f"), RESERVED), (("EXISTS", "TTL:kres:a"), RESERVED),
                       (("EXPIRE", "TTL:kres:a", "abc"), RESERVED), (("TTL", "XP:kres"), RESERVED),
                       (("TYPE", "S:kres:a"), RESERVED), (("GET", "kres:a"), "v"),
                       # Patterns are no keys.
                       (("KEYS", "TTL:*"), []), (("SCAN", "0", "MATCH", "H:*"), ["0", []])])

    def test_del_exists_type(self):
        c = self.client()
        c("SET", "kd:s", "v")
        kinds = self.store_other_kinds(c, "kd:")
        self.check(c, [(("EXISTS", "kd:s", "kd:s", "kd:absent"), 2), (("TYPE", "kd:s"), "string"),
                       (("TYPE", "kd:absent"), "none")])
        for kind in kinds:
            with self.subTest(kind=kind):
                # Only string keys have the record EXISTS, EXPIRE and TTL see.
                self.check(c, [(("TYPE", "kd:" + kind), kind), (("EXISTS", "kd:" + kind), 0),
                               (("EXPIRE", "kd:" + kind, "10"), 0), (("TTL", "kd:" + kind), -2)])
        self.check(c, [(("DEL", "kd:s", "kd:s", "kd:absent", *("kd:" + k for k in kinds)), 1 + len(kinds)),
                       (("EXISTS", "kd:s"), 0)])
        for kind in kinds:
            self.assertEqual(c("TYPE", "kd:" + kind), "none")

    def test_expire_and_ttl(self):
        c = self.client()
        c("SET", "kx:k", "v")
        self.check(c, [(("TTL", "kx:k"), -1), (("TTL", "kx:absent"), -2), (("EXPIRE", "kx:absent", "10"), 0),
                       (("EXPIRE", "kx:k", "-1"), NOT_AN_INTEGER), (("EXPIRE", "kx:k", "abc"), NOT_AN_INTEGER),
                       (("EXPIRE", "kx:k", "18446744073709551615"),
                        Error("ERR invalid expire time in 'expire' command")),
                       (("EXPIRE", "kx:k", "18446744073709551"),
                        Error("ERR invalid expire time in 'expire' command")),
                       (("TTL", "kx:k"), -1), (("EXPIRE", "kx:k", "10"), 1)])
        self.assertIn(c("TTL", "kx:k"), (9, 10))
        self.check(c, [(("EXPIRE", "kx:k", "+100", "ignored"), 1)])
        self.assertIn(c("TTL", "kx:k"), (99, 100))
        self.check(c, [(("EXPIRE", "kx:k", "0"), 1), (("GET", "kx:k"), None), (("TTL", "kx:k"), -2)])

    def test_lazy_expiry_of_listed_keys(self):
        c = self.client()
        for key in ("kl:a", "kl:b", "kl:c", "kl:d"):
            c("SET", key, "v", "PX", "1")
        time.sleep(0.01)
        # Listing, TYPE and MGET run no expiry check...
        self.check(c, [(("KEYS", "kl:*"), ["kl:a", "kl:b", "kl:c", "kl:d"]), (("TYPE", "kl:a"), "string"),
                       (("MGET", "kl:a"), ["v"])])
        # ...the others delete a passed key when they meet it.
        self.check(c, [(("EXISTS", "kl:a"), 0), (("EXPIRE", "kl:b", "100"), 0), (("TTL", "kl:c"), -2),
                       (("GET", "kl:d"), None), (("KEYS", "kl:*"), []), (("SCAN", "0", "MATCH", "kl:*"), ["0", []])])

    def test_keys_patterns(self):
        c = self.client()
        names = ["kp:user:1", "kp:user:2", "kp:cart:42", "kp:mycart", "kp:u?er", "kp:a*b", "kp:ab", "kp:abc"]
        c("MSET", *[x for name in names for x in (name, "v")])
        self.store_other_kinds(c, "kp:user:")
        cases = [("kp:*", sorted(names)), ("kp:user:*", ["kp:user:1", "kp:user:2"]), ("*:42", ["kp:cart:42"]),
                 ("*cart*", ["kp:cart:42", "kp:mycart"]), ("kp:u?er", ["kp:u?er"]), ("kp:a*b", ["kp:a*b"]),
                 ("kp:a*b*", ["kp:ab", "kp:abc"]), ("KP:*", []), ("kp:user:1", ["kp:user:1"])]
        self.check(c, [(("KEYS", pattern), listed) for pattern, listed in cases])
        everything = c("KEYS")
        self.assertEqual(everything, c("KEYS", "*"))
        self.assertTrue(set(names) <= set(everything))
        # An empty pattern is no absent one: it lists only an empty name.
        self.check(c, [(("KEYS", ""), []), (("SET", "", "v"), "OK"), (("KEYS", ""), [""]), (("DEL", ""), 1)])

    def test_scan(self):
        c = self.client()
        names = [f"ks:{i:02}" for i in range(25)]
        c("MSET", *[x for name in names for x in (name, "v")])
        cases = [
            (("0",), ["10", names[0:10]]), (("10",), ["20", names[10:20]]), (("20",), ["0", names[20:25]]),
            (("30",), ["0", []]), (("+5", "count", "3"), ["8", names[5:8]]), (("0", "COUNT", "x"), ["10", names[0:10]]),
            (("0", "FOO"), ["10", names[0:10]]), (("1", "COUNT", "18446744073709551615"), ["0", names[1:]]),
            (("0", "MATCH", "ks:1*", "COUNT", "4"), ["4", names[10:14]]),
            (("0", "TYPE", "STRING", "COUNT", "100"), ["0", names]), (("0", "TYPE", "hash"), ["0", []]),
            (("-1",), Error("ERR invalid cursor")), (("abc", "COUNT"), Error("ERR invalid cursor")),
            (("",), Error("ERR invalid cursor")), (("0", "COUNT"), SYNTAX), (("0", "MATCH"), SYNTAX),
            (("0", "TYPE"), SYNTAX), (("0", "COUNT", "0"), SYNTAX), (("7", "COUNT", "0"), SYNTAX),
        ]
        # Pages are of this test's keys only: the database is shared.
        self.check(c, [(("SCAN", *args, *(() if isinstance(reply, Error) or "MATCH" in args else ("MATCH", "ks:*"))),
                        reply) for args, reply in cases])

    def test_scan_walks_to_the_end(self):
        r = self.redis_py()
        names = {f"kw:{i}" for i in range(37)}
        r.mset({name: "v" for name in names})
        self.assertEqual(set(r.scan_iter(match="kw:*", count=5)), names)
        cursor, page = r.scan(0, match="kw:*", count=5)
        self.assertEqual((cursor, len(page)), (5, 5))

    def test_through_python_redis(self):
        r = self.redis_py()
        r.set("kpy:a", "1")
        r.set("kpy:b", "2")
        self.assertEqual(r.exists("kpy:a", "kpy:b", "kpy:none"), 2)
        self.assertTrue(r.expire("kpy:a", 100))
        self.assertIn(r.ttl("kpy:a"), (99, 100))
        self.assertEqual(r.type("kpy:a"), "string")
        self.assertEqual(r.type("kpy:none"), "none")
        self.assertEqual(sorted(r.keys("kpy:*")), ["kpy:a", "kpy:b"])
        self.assertEqual(r.delete("kpy:a", "kpy:b", "kpy:none"), 2)
        with self.assertRaisesRegex(redis.ResponseError, "^invalid cursor$"):
            r.scan(cursor="x")
        with self.assertRaisesRegex(redis.ResponseError, "^syntax error$"):
            r.scan(0, count=0)

    def test_through_redis_cli(self):
        self.assertEqual(self.cli("MSET", "kcli:a", "1", "kcli:b", "2"), "OK")
        self.assertEqual(self.cli("KEYS", "kcli:*").split(), ["kcli:a", "kcli:b"])
        self.assertEqual(self.cli("EXISTS", "kcli:a", "kcli:b", "kcli:c"), "2")
        self.assertEqual(self.cli("EXPIRE", "kcli:a", "-1"), "ERR value is not an integer or out of range")
        self.assertEqual(self.cli("TYPE", "kcli:a"), "string")
        self.assertEqual(self.cli("DEL", "kcli:a", "kcli:b"), "2")
        self.assertEqual(self.cli("TTL", "kcli:a"), "-2")
        self.assertEqual(self.cli("--scan", "--pattern", "kcli:*"), "")


if __name__ == "__main__":
    unittest.main()
