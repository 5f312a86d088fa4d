"""The string and key commands against Debian's redis-server: one sequence
sent to both, replies compared step by step. Where this server answers
otherwise on purpose, the step says what it replies and why."""

import time
import unittest

from data_server import NOT_AN_INTEGER, RESERVED, SYNTAX
from differential import DifferentialTest, Error, differs, expect, unordered, wrong_arity

MIB = "m" * (1 << 20)
ZERO_LIFETIME = "a lifetime of 0 stores a key that has expired at once"
UNSIGNED_LIFETIME = "a lifetime is an unsigned decimal"
ROUNDED_DOWN = "TTL rounds the time left down"


def set_option(words, reply, held, reason=None, held_differs=False):
    """SET d:o new <words> over a key that holds "old", then GET d:o:
    `reply` and `held` are this server's. With a `reason` its reply differs
    from redis-server's on purpose, with `held_differs` what GET reads too."""
    command = ("SET", "d:o", "new", *words)
    return [("SET", "d:o", "old"),
            differs(reason, reply, *command) if reason else expect(reply, *command),
            differs(reason, held, "GET", "d:o") if held_differs else expect(held, "GET", "d:o")]


NOT_READ = "only EX, PX, NX and XX are read; an option not read is not dropped silently"
TOO_LATE = "lifetimes are unsigned 64-bit; this one's deadline does not fit"
INVALID_EXPIRE = Error("ERR invalid expire time in 'set' command")
# The end-to-end table of SET's option words (strings_test.cpp has the unit one).
SET_OPTIONS = [
    set_option(["ex", "100"], "OK", "new"),
    set_option(["PX", "100000", "XX"], "OK", "new"),
    set_option(["EX"], SYNTAX, "old"),
    set_option(["AB"], SYNTAX, "old"),
    set_option(["FOO", "EX", "abc"], SYNTAX, "old"),
    set_option(["XX", "FOO", "EX", "abc"], SYNTAX, "old"),
    set_option(["EX", "abc"], NOT_AN_INTEGER, "old"),
    set_option(["EX", "1.5"], NOT_AN_INTEGER, "old"),
    set_option(["EX", "NX"], NOT_AN_INTEGER, "old"),
    set_option(["PX", ""], NOT_AN_INTEGER, "old"),
    set_option(["EX", "9223372036854775807"], INVALID_EXPIRE, "old"),
    set_option(["KEEPTTL"], SYNTAX, "old", NOT_READ, held_differs=True),
    set_option(["EXAT", "1"], SYNTAX, "old", NOT_READ, held_differs=True),
    set_option(["GET"], SYNTAX, "old", "SET has no GET option", held_differs=True),
    set_option(["EX", "abc", "FOO"], NOT_AN_INTEGER, "old",
               "options are read left to right: the bad number comes before the unknown word"),
    set_option(["NX", "XX"], None, "old", "NX with XX is accepted and can never be met"),
    set_option(["EX", "-5"], NOT_AN_INTEGER, "old", UNSIGNED_LIFETIME),
    set_option(["EX", "18446744073709551615"], INVALID_EXPIRE, "old", TOO_LATE),
    set_option(["PX", "18446744073709551615"], INVALID_EXPIRE, "old", TOO_LATE),
    set_option(["PX", "9223372036854775807"], "OK", "new",
               "deadlines are unsigned 64-bit milliseconds, so this one still fits", held_differs=True),
    set_option(["EX", "0"], "OK", None, ZERO_LIFETIME, held_differs=True),
]


class StringsAgainstRedis(DifferentialTest):
    def test_whole_values(self):
        self.compare([
            ("GET", "d:s"), ("SET", "d:s", "v"), ("GET", "d:s"), ("SET", "d:s", ""), ("GET", "d:s"),
            ("SET", "d:big", MIB), ("GET", "d:big"), ("STRLEN", "d:big"),
            ("SETNX", "d:s", "w"), ("SETNX", "d:n", "w"), ("GET", "d:n"),
            ("GETSET", "d:g", "1"), ("GETSET", "d:g", "2"), ("GET", "d:g"),
            ("MSET", "d:m1", "a", "d:m2", "b", "d:m1", "c"), ("MGET", "d:m1", "d:m2", "d:none", "d:m1"),
            wrong_arity("GET"), wrong_arity("MGET"), wrong_arity("MSET"),
        ])

    def test_set_options(self):
        self.compare([step for row in SET_OPTIONS for step in row])
        # The conditions on a key present and absent, and the lifetime left.
        self.compare([
            ("SET", "d:o", "v", "ex", "100"), ("SET", "d:o", "v", "NX"), ("SET", "d:o", "w", "XX"), ("GET", "d:o"),
            ("SET", "d:ox", "v", "XX"), ("GET", "d:ox"), ("SET", "d:ox", "v", "NX", "PX", "100000"),
            ("SET", "d:o", "v", "PX", "50700"), differs(ROUNDED_DOWN, 50, "TTL", "d:o"),
            ("SET", "d:o", "v"), ("TTL", "d:o"),
        ])

    def test_lifetimes(self):
        self.compare([("SET", "d:l1", "v", "PX", "100"), ("SETEX", "d:l2", "1", "v")])
        time.sleep(0.2)
        self.compare([
            ("GET", "d:l1"), ("GET", "d:l2"), ("EXISTS", "d:l1", "d:l2"),
            ("SETEX", "d:l4", "100", "v"), ("SETEX", "d:l4", "abc", "v"), ("SETEX", "d:l4", "1.5", "v"),
            differs(UNSIGNED_LIFETIME, NOT_AN_INTEGER, "SETEX", "d:l4", "-1", "v"),
            differs(ZERO_LIFETIME, "OK", "SETEX", "d:l5", "0", "v"), ("GET", "d:l5"),
            ("EXPIRE", "d:l4", "abc"), ("EXPIRE", "d:none", "10"),
            differs(UNSIGNED_LIFETIME, NOT_AN_INTEGER, "EXPIRE", "d:l4", "-1"),
            ("SET", "d:l4", "v", "PX", "100700"), differs(ROUNDED_DOWN, 100, "TTL", "d:l4"),
            ("MSET", "d:l4", "w"), differs("MSET writes values only: the deadline stays", 100, "TTL", "d:l4"),
            ("GETSET", "d:l4", "x"), ("TTL", "d:l4"), ("EXPIRE", "d:l4", "0"), ("GET", "d:l4"), ("TTL", "d:l4"),
            wrong_arity("EXPIRE"), wrong_arity("SETEX"), wrong_arity("TTL"),
        ])

    def test_edits(self):
        ranges = [("0", "-1"), ("1", "3"), ("-3", "-1"), ("0", "-100"), ("10", "20"), ("3", "1"), ("-100", "100"),
                  ("-1", "-3"), ("4", "4"), ("5", "5"), ("-5", "0"), ("a", "1"), ("0", "9223372036854775808")]
        self.compare([
            ("APPEND", "d:a", ""), ("GET", "d:a"), ("APPEND", "d:a", "Hello"), ("APPEND", "d:a", " w\u00f6rld"),
            ("STRLEN", "d:a"), ("STRLEN", "d:none"), ("GETRANGE", "d:none", "0", "-1"), ("GETRANGE", "d:a", "7", "8"),
            ("SET", "d:r", "Hello"), *[("GETRANGE", "d:r", start, end) for start, end in ranges],
            wrong_arity("GETRANGE"), wrong_arity("APPEND"),
        ])

    def test_counters(self):
        self.compare([
            ("INCR", "d:c"), ("INCRBY", "d:c", "10"), ("DECR", "d:c"), ("DECRBY", "d:c", "-5"), ("GET", "d:c"),
            ("INCRBY", "d:c", "x"), ("INCRBY", "d:c", ""), ("INCRBY", "d:c", "1.5"), ("DECRBY", "d:c", "5 "),
            ("SET", "d:c", "007"), differs("a stored counter may have leading zeros", 8, "INCR", "d:c"),
            ("SET", "d:c", "+7"), differs("a stored counter may have a leading +", 8, "INCR", "d:c"),
            ("SET", "d:c", "9223372036854775807"), ("INCR", "d:c"), ("INCRBY", "d:c", "1"), ("GET", "d:c"),
            ("SET", "d:c", "-9223372036854775808"), ("DECR", "d:c"), ("GET", "d:c"),
            ("SET", "d:c", "0"), ("INCRBY", "d:c", "-9223372036854775808"),
            differs("one text for every counter overflow", Error("ERR increment or decrement would overflow"),
                    "DECRBY", "d:c", "-9223372036854775808"),
            ("SET", "d:c", "abc"),
            differs("the refusal names the key and the value it holds",
                    Error("ERR invalid integer value for key 'd:c': 'abc'"), "INCR", "d:c"),
            ("SET", "d:c", "5", "EX", "100"), ("INCR", "d:c"),
            differs("a counter stores its new value as SET does, without a deadline", -1, "TTL", "d:c"),
            wrong_arity("INCR"), wrong_arity("INCRBY"), wrong_arity("DECRBY"),
        ])

    def test_keys(self):
        names = ["d:k:user:1", "d:k:user:2", "d:k:user", "d:k:cart:42", "d:k:ab", "d:k:abc", "d:k:a*b", "d:k:u?er"]
        self.compare([
            ("MSET", *[x for name in names for x in (name, "v")]),
            ("EXISTS", "d:k:ab", "d:k:ab", "d:k:none"), ("TYPE", "d:k:ab"), ("TYPE", "d:k:none"),
            unordered("KEYS", "d:k:*"), unordered("KEYS", "d:k:user:*"), unordered("KEYS", "*:42"),
            unordered("KEYS", "*cart*"), ("KEYS", "D:K:*"),
            differs("patterns know only a leading or trailing *; ? is an ordinary character", ["d:k:u?er"],
                    "KEYS", "d:k:u?er"),
            differs("a * between other characters is an ordinary character", ["d:k:a*b"], "KEYS", "d:k:a*b"),
            unordered("SCAN", "0", "MATCH", "d:k:*", "COUNT", "1000"),
            unordered("SCAN", "0", "MATCH", "d:k:*", "COUNT", "1000", "TYPE", "string"),
            ("SCAN", "abc"), ("SCAN", "0", "COUNT"), ("SCAN", "0", "COUNT", "0"), ("SCAN", "0", "MATCH"),
            differs("a cursor is an unsigned decimal", Error("ERR invalid cursor"), "SCAN", "-1"),
            differs("a COUNT that is no number keeps the default of 10", ["0", ["d:k:u?er"]],
                    "SCAN", "0", "MATCH", "d:k:u?er", "COUNT", "x"),
            differs("SCAN skips words it does not know", ["0", ["d:k:u?er"]], "SCAN", "0", "MATCH", "d:k:u?er", "FOO"),
            ("DEL", "d:k:ab", "d:k:ab", "d:k:none", "d:k:abc"), ("EXISTS", "d:k:ab"), unordered("KEYS", "d:k:a*"),
            wrong_arity("DEL"), wrong_arity("EXISTS"), wrong_arity("TYPE"), wrong_arity("SCAN"),
        ])

    def test_reserved_prefixes(self):
        why = "a key that begins with a record prefix would reach another key's records"
        self.compare([
            ("SET", "d:x", "v", "EX", "100"),
            *[differs(why, RESERVED, *command) for command in (
                ("SET", "TTL:d:x", "0"), ("GET", "TTL:d:x"), ("DEL", "d:y", "H:d:x:f"),
                ("MSET", "d:y", "1", "S:d:x", "1"), ("INCR", "XG:d:x"), ("EXPIRE", "L:d:x", "1"))],
            differs("a refused MSET writes none of its pairs", None, "GET", "d:y"),
            ("SET", "ttl:d:x", "v"), ("GET", "ttl:d:x"),
        ])


if __name__ == "__main__":
    unittest.main()
