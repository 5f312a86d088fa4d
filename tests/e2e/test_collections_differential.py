"""The hash, list and set commands against Debian's redis-server: the same
sequences, the same replies, except where a difference is listed with its
reason."""

import unittest

from data_server import RESERVED
from differential import DifferentialTest, Error, differs, unordered, unordered_pairs, wrong_arity

NO_KIND_CHECK = "no command tests a key's kind: each kind has its own records under one name"
NULL_POP = "a pop that pops nothing replies the null bulk, with a count too"
RECORD_PREFIX = "names beginning with a record prefix of the key layout are refused"
PLUS_SIGN = "a signed decimal may begin with '+'"
POSITION_CURSOR = "the cursor is a position, so small collections are paged by COUNT too"


class HashSequences(DifferentialTest):
    def test_writes_and_reads(self):
        self.compare([
            ("HSET", "h", "f", "1", "f", "2"),
            ("HGET", "h", "f"),
            ("HSET", "h", "f", "3", "g", "4"),
            ("HMSET", "h", "a", "x", "a", "y"),
            ("HSETNX", "h", "a", "z"),
            ("HSETNX", "h", "new", "v"),
            ("HMGET", "h", "a", "missing", "a"),
            ("HEXISTS", "h", "g"),
            ("HEXISTS", "h", "missing"),
            ("HLEN", "h"),
            unordered("HKEYS", "h"),
            unordered("HVALS", "h"),
            unordered_pairs("HGETALL", "h"),
            ("HSET", "h", "", ""),
            ("HGET", "h", ""),
            ("HDEL", "h", "f", "f", "missing"),
            ("HDEL", "h", "g", "a", "new", ""),
            ("HLEN", "h"),
            ("HGETALL", "h"),
            ("HGET", "missing", "f"),
            ("HMGET", "missing", "a", "b"),
            ("HLEN", "missing"),
        ])

    def test_hincrby(self):
        self.compare([
            ("HINCRBY", "n", "f", "5"),
            ("HINCRBY", "n", "f", "-7"),
            ("HGET", "n", "f"),
            ("HINCRBY", "n", "f", "abc"),
            ("HINCRBY", "n", "f", "1.5"),
            ("HINCRBY", "n", "f", "9223372036854775808"),
            ("HSET", "n", "max", "9223372036854775807"),
            ("HINCRBY", "n", "max", "1"),
            ("HGET", "n", "max"),
            ("HSET", "n", "min", "-9223372036854775808"),
            ("HINCRBY", "n", "min", "-1"),
            differs(PLUS_SIGN, 1, "HINCRBY", "n", "f", "+3"),
            ("HSET", "n", "s", "x"),
            differs("the refusal names the key, the field and the stored text",
                    Error("ERR invalid integer value for key 'n:s': 'x'"), "HINCRBY", "n", "s", "1"),
            ("HGET", "n", "s"),
        ])

    def test_hscan(self):
        self.compare([
            ("HSET", "scan", "user1", "a", "user2", "b", "other", "c"),
            unordered_pairs("HSCAN", "scan", "0"),
            unordered_pairs("HSCAN", "scan", "0", "MATCH", "user*"),
            unordered_pairs("HSCAN", "scan", "0", "MATCH", "*er"),
            ("HSCAN", "scan", "0", "COUNT", "0"),
            ("HSCAN", "scan", "0", "MATCH"),
            ("HSCAN", "scan", "abc"),
            differs("a cursor is an unsigned decimal", Error("ERR invalid cursor"), "HSCAN", "scan", "-1"),
            differs(POSITION_CURSOR, ["2", ["other", "c", "user1", "a"]], "HSCAN", "scan", "0", "COUNT", "2"),
            ("HSCAN", "missing", "0"),
        ])

    def test_arity_and_reserved_names(self):
        self.compare([
            wrong_arity("HSET", "h", "f"),
            wrong_arity("HSET", "h", "f", "v", "g"),
            wrong_arity("HGET", "h"),
            wrong_arity("HGETALL"),
            differs(RECORD_PREFIX, RESERVED, "HSET", "H:h", "f", "v"),
            differs(RECORD_PREFIX, RESERVED, "HGETALL", "TTL:h"),
        ])

    def test_kinds_live_side_by_side(self):
        self.compare([
            ("RPUSH", "both", "e"),
            differs(NO_KIND_CHECK, 1, "HSET", "both", "f", "v"),
            differs(NO_KIND_CHECK, "v", "HGET", "both", "f"),
            ("LRANGE", "both", "0", "-1"),
        ])


class ListSequences(DifferentialTest):
    def test_push_pop_and_length(self):
        self.compare([
            ("LPUSH", "l", "a", "b", "c"),
            ("LRANGE", "l", "0", "-1"),
            ("RPUSH", "l", "d", ""),
            ("LLEN", "l"),
            ("LPOP", "l"),
            ("RPOP", "l"),
            ("LPOP", "l", "2"),
            ("RPOP", "l", "1"),
            ("LPOP", "l", "10"),
            ("LLEN", "l"),
            ("LPOP", "l"),
            ("LPOP", "l", "5"),
            ("RPUSH", "l", "x", "y"),
            differs(NULL_POP, None, "LPOP", "l", "0"),
            ("LRANGE", "l", "0", "-1"),
            ("LLEN", "missing"),
            # Last, since redis-server pops nothing here.
            differs("a second argument that is no unsigned decimal is no count", "x", "LPOP", "l", "-1"),
        ])

    def test_positions(self):
        self.compare([
            ("RPUSH", "p", "a", "b", "c"),
            ("LRANGE", "p", "-2", "-1"),
            ("LRANGE", "p", "-100", "1"),
            ("LRANGE", "p", "1", "100"),
            ("LRANGE", "p", "2", "1"),
            ("LRANGE", "p", "5", "10"),
            ("LRANGE", "p", "0", "9223372036854775807"),
            ("LRANGE", "p", "x", "1"),
            ("LRANGE", "missing", "0", "-1"),
            ("LINDEX", "p", "-1"),
            ("LINDEX", "p", "3"),
            ("LINDEX", "p", "-4"),
            ("LINDEX", "p", "1.5"),
            ("LSET", "p", "-1", "z"),
            ("LSET", "p", "3", "z"),
            ("LSET", "missing", "0", "z"),
            ("LRANGE", "p", "0", "-1"),
        ])

    def test_lrem(self):
        elements = ("a", "x", "b", "x", "c", "x")
        self.compare([
            ("RPUSH", "r1", *elements), ("LREM", "r1", "2", "x"), ("LRANGE", "r1", "0", "-1"),
            ("RPUSH", "r2", *elements), ("LREM", "r2", "-2", "x"), ("LRANGE", "r2", "0", "-1"),
            ("RPUSH", "r3", *elements), ("LREM", "r3", "0", "x"), ("LRANGE", "r3", "0", "-1"),
            ("LREM", "r3", "1", "y"),
            ("LREM", "r3", "0", "a"), ("LREM", "r3", "0", "b"), ("LREM", "r3", "0", "c"),
            ("LLEN", "r3"),
            ("LREM", "r3", "x", "a"),
            ("LREM", "missing", "0", "a"),
        ])

    def test_kinds_and_reserved_names(self):
        self.compare([
            ("HSET", "both", "f", "v"),
            differs(NO_KIND_CHECK, 1, "LPUSH", "both", "e"),
            ("HGETALL", "both"),
            wrong_arity("LPUSH", "l"),
            wrong_arity("LRANGE", "l", "0"),
            differs(RECORD_PREFIX, RESERVED, "RPUSH", "L:l", "e"),
            differs(RECORD_PREFIX, RESERVED, "LLEN", "X:l"),
        ])


class SetSequences(DifferentialTest):
    def test_members(self):
        self.compare([
            ("SADD", "s", "a", "b", "a"),
            ("SADD", "s", "a"),
            ("SADD", "s", "A", ""),
            ("SCARD", "s"),
            ("SISMEMBER", "s", ""),
            ("SISMEMBER", "s", "B"),
            unordered("SMEMBERS", "s"),
            ("SREM", "s", "a", "a", "c"),
            unordered("SMEMBERS", "s"),
            ("SCARD", "missing"),
            ("SMEMBERS", "missing"),
            ("SISMEMBER", "missing", "a"),
        ])

    def test_spop(self):
        self.compare([
            ("SADD", "one", "m"),
            ("SPOP", "one"),
            ("SPOP", "one"),
            ("SADD", "one", "m"),
            ("SPOP", "one", "1"),
            ("SADD", "three", "x", "y", "z"),
            unordered("SPOP", "three", "10"),
            ("SMEMBERS", "three"),
            ("SADD", "three", "x"),
            differs(NULL_POP, None, "SPOP", "three", "0"),
            differs(NULL_POP, None, "SPOP", "missing", "3"),
            ("SCARD", "three"),
        ])

    def test_algebra(self):
        self.compare([
            ("SADD", "a", "x", "y", "z"),
            ("SADD", "b", "y", "z", "w"),
            unordered("SINTER", "a", "b"),
            unordered("SUNION", "a", "b"),
            ("SDIFF", "a", "b"),
            ("SDIFF", "b", "a"),
            ("SINTER", "a", "missing"),
            unordered("SUNION", "a", "missing"),
            ("SDIFF", "missing", "a"),
            unordered("SINTER", "a", "a"),
            ("SDIFF", "a", "a"),
            differs(RECORD_PREFIX, RESERVED, "SUNION", "a", "S:b"),
        ])

    def test_sscan(self):
        self.compare([
            ("SADD", "sc", "ab", "b", "bc"),
            unordered("SSCAN", "sc", "0"),
            unordered("SSCAN", "sc", "0", "MATCH", "*b"),
            unordered("SSCAN", "sc", "0", "match", "b*"),
            ("SADD", "single", "m"),
            differs("a COUNT that is no number pages by 10", ["0", ["m"]], "SSCAN", "single", "0", "COUNT", "x"),
            differs("a word that is no option is skipped", ["0", ["m"]], "SSCAN", "single", "0", "NOSUCH"),
            ("SSCAN", "sc", "0", "COUNT", "0"),
            ("SSCAN", "sc", "0", "MATCH"),
            ("SSCAN", "sc", "abc"),
            ("SSCAN", "missing", "0"),
        ])


if __name__ == "__main__":
    unittest.main()
