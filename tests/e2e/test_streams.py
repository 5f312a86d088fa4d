"""Streams and consumer groups through the wire: the id grammar of XADD,
range reads with COUNT, XREAD with "$", XREADGROUP with ">", history reads
and NOACK, XACK and XPENDING, XINFO and XGROUP with their errors, as exact
replies and through python3-redis's own commands and redis-cli; and a
consumer-group flow whose pending entries survive restarts."""

import signal
import subprocess
import time
import unittest

import redis

from differential import Error, create_database, nuvrakv_client
from harness import SECRET, Server, SharedServerTest
from toolkit import in_parallel

MAX = 18446744073709551615
NOT_GREATER = Error("ERR The ID specified in XADD is equal or smaller than the target stream top item")
INVALID_ID = Error("ERR Invalid stream ID")
EXHAUSTED = Error("ERR The stream has exhausted the last possible ID, unable to add more items")
SYNTAX = Error("ERR syntax error")
NOT_INTEGER = Error("ERR value is not an integer or out of range")
BAD_NAME = Error("ERR group and consumer names must not contain ':'")
BUSYGROUP = Error("BUSYGROUP Consumer Group name already exists")
KEY_MUST_EXIST = Error("ERR The XGROUP subcommand requires the key to exist")
UNBALANCED_XREAD = Error("ERR Unbalanced XREAD list of streams: for each stream key an ID must be specified")
UNBALANCED_GROUP = Error("ERR Unbalanced XREADGROUP list of streams")
EMPTY_SUMMARY = [0, None, None, None]


def wrong_args(command):
    return Error(f"ERR wrong number of arguments for '{command}' command")


def no_group(key, group, suffix=""):
    return Error(f"NOGROUP No such key '{key}' or consumer group '{group}'{suffix}")


def entry(id, *fields):
    return [id, list(fields)]


class StreamTest(SharedServerTest):
    """Each test works in a database of its own, made for it."""

    def setUp(self):
        self.db = create_database(self.server, f"streams-{self.id()}")
        self.client = nuvrakv_client(self.server, self.db)
        self.addCleanup(self.client.close)
        self.call = self.client

    def check(self, cases):
        """Runs (command, expected reply) pairs in order."""
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.call(*command), expected)

    def add(self, key, *ids, field="f"):
        for i, id in enumerate(ids):
            self.assertNotIsInstance(self.call("XADD", key, id, field, f"v{i}"), Error)


class Appending(StreamTest):
    def test_the_id_grammar_of_xadd(self):
        self.check([
            (("XADD", "a", "0-0", "f", "v"), NOT_GREATER),
            (("XADD", "a", "0", "f", "v"), NOT_GREATER),
            (("XADD", "a", "-", "f", "v"), NOT_GREATER),
            (("XADD", "a", "0-*", "f", "v"), "0-1"),
            (("XADD", "a", "0-1", "f", "v"), NOT_GREATER),
            (("XADD", "a", "7", "f", "v"), "7-0"),
            (("XADD", "a", "+7-+3", "f", "v"), "7-3"),
            (("XADD", "a", "7-3", "f", "v"), NOT_GREATER),
            (("XADD", "a", "6-9", "f", "v"), NOT_GREATER),
            (("XADD", "b", "5-*", "f", "v"), "5-0"),
            (("XADD", "b", "5-*", "f", "v"), "5-1"),
            (("XADD", "b", "5-*-*", "f", "v"), "5-2"),
            (("XADD", "b", "4-*", "f", "v"), NOT_GREATER),
            (("XADD", "b", "6-*", "f", "v"), "6-0"),
            (("XADD", "b", "abc", "f", "v"), INVALID_ID),
            (("XADD", "b", "x-*", "f", "v"), INVALID_ID),
            (("XADD", "b", "-*", "f", "v"), INVALID_ID),
            (("XADD", "b", "1-2-3", "f", "v"), INVALID_ID),
            (("XADD", "b", "18446744073709551616", "f", "v"), INVALID_ID),
            (("XADD", "b", "", "f", "v"), INVALID_ID),
            (("XADD", "b", "MAXLEN", "10", "*", "f", "v"), INVALID_ID),
            (("XADD", "b", "NOMKSTREAM", "*", "f", "v"), wrong_args("XADD")),
            (("XADD", "b", "*", "f"), wrong_args("XADD")),
            (("XADD", "b", "*"), wrong_args("XADD")),
            (("XADD", "b", "*", "ok", "1", "bad\0name", "2"), Error("ERR field names must not contain NUL bytes")),
            (("XADD", "c", "5-18446744073709551615", "f", "v"), f"5-{MAX}"),
            (("XADD", "c", "5-*", "f", "v"), EXHAUSTED),
            (("XADD", "c", "6-*", "f", "v"), "6-0"),
            (("XADD", "d", "+", "f", "v"), f"{MAX}-{MAX}"),
            (("XADD", "d", "*", "f", "v"), EXHAUSTED),
            (("XADD", "d", f"{MAX}-*", "f", "v"), EXHAUSTED),
            (("XADD", "d", "+", "f", "v"), NOT_GREATER),
            (("XLEN", "a"), 3),
            (("XLEN", "b"), 4),
            (("XLEN", "d"), 1),
        ])

    def test_automatic_ids_follow_the_clock_and_never_fall(self):
        before = int(time.time() * 1000)
        ids = [self.call("XADD", "s", "*", "f", str(i)) for i in range(20)]
        parsed = [tuple(int(part) for part in id.split("-")) for id in ids]
        self.assertEqual(parsed, sorted(set(parsed)))
        self.assertGreaterEqual(parsed[0][0], before)
        # An explicit id far ahead of the clock: "*" goes on from it.
        self.assertEqual(self.call("XADD", "s", f"{before + 10**9}-5", "f", "v"), f"{before + 10**9}-5")
        self.assertEqual(self.call("XADD", "s", "*", "f", "v"), f"{before + 10**9}-6")

    def test_values_come_back_as_sent(self):
        values = ["", "é ü 漢字 🙂", "x" * 100_000, "with\r\nnewline", "nul\0inside"]
        pairs = [part for i, value in enumerate(values) for part in (f"f{i}", value)]
        id = self.call("XADD", "s", "1-0", *pairs, "f0", "again")
        self.assertEqual(self.call("XRANGE", "s", "-", "+"), [entry(id, *pairs, "f0", "again")])

    def test_trimming_by_length(self):
        self.add("s", "1-0", "9-0", "10-0", "11-0", "12-0")
        self.check([
            (("XTRIM", "s", "MAXLEN", "2"), 3),
            (("XRANGE", "s", "-", "+"), [entry("11-0", "f", "v3"), entry("12-0", "f", "v4")]),
            (("XLEN", "s"), 2),
            (("XTRIM", "s", "maxlen", "~", "2"), 0),
            (("XTRIM", "s", "MAXLEN", "~"), NOT_INTEGER),
            (("XTRIM", "s", "MAXLEN", "=", "1"), NOT_INTEGER),
            (("XTRIM", "s", "MAXLEN", "-1"), NOT_INTEGER),
            (("XTRIM", "s", "MINID", "5"), Error("ERR unsupported XTRIM strategy")),
            (("XTRIM", "s", "MAXLEN"), wrong_args("XTRIM")),
            (("XTRIM", "missing", "MAXLEN", "0"), 0),
            (("XTRIM", "s", "MAXLEN", "1", "LIMIT", "10"), 1),
            (("XTRIM", "s", "MAXLEN", "0"), 1),
            (("XLEN", "s"), 0),
            (("TYPE", "s"), "stream"),
            (("XADD", "s", "12-0", "f", "v"), NOT_GREATER),
            (("XINFO", "STREAM", "s"),
             ["length", 0, "groups", 0, "last-generated-id", "12-0", "entries-added", 5]),
        ])


class RangeReads(StreamTest):
    def setUp(self):
        super().setUp()
        self.add("s", "1-0", "5-0", "5-1", "9-0", "10-0", field="f")
        self.all = [entry("1-0", "f", "v0"), entry("5-0", "f", "v1"), entry("5-1", "f", "v2"),
                    entry("9-0", "f", "v3"), entry("10-0", "f", "v4")]

    def test_xrange_bounds_and_count(self):
        all = self.all
        self.check([
            (("XRANGE", "s", "-", "+"), all),
            (("XRANGE", "s", "+", "-"), []),
            (("XRANGE", "s", "5", "5"), [all[1]]),
            (("XRANGE", "s", "5-1", "9"), all[2:4]),
            (("XRANGE", "s", "5-*", "+"), all[3:]),
            (("XRANGE", "s", "(5", "+"), all),
            (("XRANGE", "s", "-", "nonsense"), all),
            (("XRANGE", "s", "9-0", "9-0"), [all[3]]),
            (("XRANGE", "s", "-", "+", "COUNT", "2"), all[:2]),
            (("XRANGE", "s", "-", "+", "count", "2"), all[:2]),
            (("XRANGE", "s", "-", "+", "COUNT", "0"), []),
            (("XRANGE", "s", "-", "+", "COUNT", "abc"), all),
            (("XRANGE", "s", "-", "+", "FOO", "2"), all),
            (("XRANGE", "s", "-", "+", "COUNT"), all),
            (("XRANGE", "missing", "-", "+"), []),
            (("XRANGE", "s", "-"), wrong_args("XRANGE")),
        ])

    def test_xrevrange_bounds_and_count(self):
        newest_first = self.all[::-1]
        self.check([
            (("XREVRANGE", "s", "+", "-"), newest_first),
            (("XREVRANGE", "s", "-", "+"), []),
            (("XREVRANGE", "s", "+", "-", "COUNT", "2"), newest_first[:2]),
            (("XREVRANGE", "s", "9", "5"), newest_first[1:4]),
            (("XREVRANGE", "s", "+", "-", "COUNT", "0"), []),
            (("XREVRANGE", "s", "+", "-", "COUNT", "x"), newest_first),
            (("XREVRANGE", "s", "+"), wrong_args("XREVRANGE")),
        ])

    def test_xread_after_ids(self):
        all = self.all
        self.add("t", "3-0")
        t = [entry("3-0", "f", "v0")]
        self.check([
            (("XREAD", "STREAMS", "s", "0"), [["s", all]]),
            (("XREAD", "STREAMS", "s", "-"), [["s", all]]),
            (("XREAD", "STREAMS", "s", "nonsense"), [["s", all]]),
            (("XREAD", "STREAMS", "s", "5"), [["s", all[2:]]]),
            (("XREAD", "STREAMS", "s", "5-0"), [["s", all[2:]]]),
            (("XREAD", "STREAMS", "s", "9-0"), [["s", all[4:]]]),
            (("XREAD", "STREAMS", "s", "$"), None),
            (("XREAD", "STREAMS", "s", "+"), None),
            (("XREAD", "STREAMS", "s", f"5-{MAX}"), [["s", all[3:]]]),
            (("XREAD", "COUNT", "1", "STREAMS", "s", "t", "0", "0"), [["s", all[:1]], ["t", t]]),
            (("XREAD", "COUNT", "1", "STREAMS", "s", "t", "10-0", "0"), [["t", t]]),
            (("XREAD", "STREAMS", "s", "t", "10-0", "3-0"), None),
            (("XREAD", "count", "2", "streams", "s", "0"), [["s", all[:2]]]),
            (("XREAD", "COUNT", "x", "STREAMS", "s", "9"), [["s", all[4:]]]),
            (("XREAD", "BLOCK", "5000", "STREAMS", "s", "$"), None),
            (("XREAD", "BLOCK", "abc", "STREAMS", "s", "9"), [["s", all[4:]]]),
            (("XREAD", "STREAMS", "s", "s", "9", "9"), [["s", all[4:]], ["s", all[4:]]]),
            (("XREAD", "STREAMS", "missing", "0"), None),
            (("XREAD", "STREAMS", "s"), UNBALANCED_XREAD),
            (("XREAD", "COUNT", "2"), UNBALANCED_XREAD),
            (("XREAD",), UNBALANCED_XREAD),
            (("XREAD", "STREAMS", "s", "0", "BLOCK"), UNBALANCED_XREAD),
            (("XREAD", "FOO", "STREAMS", "s", "0"), SYNTAX),
            (("XREAD", "NOACK", "STREAMS", "s", "0"), SYNTAX),
            (("XREAD", "COUNT"), SYNTAX),
            (("XREAD", "BLOCK"), SYNTAX),
        ])

    def test_a_stream_named_with_a_colon_stays_apart(self):
        self.add("s:1", "5-0", "6-0")
        self.check([
            (("XRANGE", "s", "-", "+"), self.all),
            (("XLEN", "s"), 5),
            (("XLEN", "s:1"), 2),
            (("XREAD", "STREAMS", "s", "9"), [["s", self.all[4:]]]),
        ])


class Groups(StreamTest):
    def test_create_and_destroy(self):
        self.add("s", "7-3")
        self.check([
            (("XGROUP", "CREATE", "s", "g", "$"), "OK"),
            (("XGROUP", "create", "s", "g0", "0", "MKSTREAM"), "OK"),
            (("XGROUP", "CREATE", "s", "g5", "5"), "OK"),
            (("XGROUP", "CREATE", "s", "gabc", "abc"), "OK"),
            (("XGROUP", "CREATE", "s", "g", "0"), BUSYGROUP),
            (("XGROUP", "CREATE", "s", "g", "0", "MKSTREAM"), BUSYGROUP),
            (("XGROUP", "CREATE", "s", "g2", "$", "NOSUCHWORD"), "OK"),
            (("XGROUP", "CREATE", "none", "g", "$"), KEY_MUST_EXIST),
            (("XGROUP", "CREATE", "none", "g", "$", "NOSUCHWORD"), KEY_MUST_EXIST),
            (("XLEN", "none"), 0),
            (("XGROUP", "CREATE", "none", "g", "$", "mkstream"), "OK"),
            (("XLEN", "none"), 0),
            (("TYPE", "none"), "stream"),
            (("XGROUP", "CREATE", "s", "a:b", "$"), BAD_NAME),
            (("XGROUP", "CREATE", "s", "g"), wrong_args("XGROUP CREATE")),
            (("XGROUP", "DESTROY", "s"), wrong_args("XGROUP DESTROY")),
            (("XGROUP", "HELP"), wrong_args("XGROUP")),
            (("XGROUP", "SETID", "s", "g", "0"), Error("ERR unknown XGROUP subcommand 'SETID'")),
            (("xgroup", "help", "x"), Error("ERR unknown XGROUP subcommand 'HELP'")),
            (("XINFO", "GROUPS", "s"), [
                ["name", "g", "consumers", 0, "pending", 0, "last-delivered-id", "7-3"],
                ["name", "g0", "consumers", 0, "pending", 0, "last-delivered-id", "0-0"],
                ["name", "g2", "consumers", 0, "pending", 0, "last-delivered-id", "7-3"],
                ["name", "g5", "consumers", 0, "pending", 0, "last-delivered-id", "5-0"],
                ["name", "gabc", "consumers", 0, "pending", 0, "last-delivered-id", "0-0"],
            ]),
            (("XGROUP", "DESTROY", "s", "g"), 1),
            (("XGROUP", "Destroy", "s", "g"), 0),
            (("XGROUP", "DESTROY", "nostream", "g"), 0),
            (("XGROUP", "DESTROY", "s", "a:b"), BAD_NAME),
            (("XINFO", "STREAM", "s"), ["length", 1, "groups", 4, "last-generated-id", "7-3", "entries-added", 1]),
        ])

    def test_destroy_takes_consumers_and_pending_entries_along(self):
        self.add("s", "1-0", "2-0")
        self.call("XGROUP", "CREATE", "s", "g", "0")
        self.call("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">")
        self.assertEqual(self.call("XGROUP", "DESTROY", "s", "g"), 1)
        self.check([
            (("XGROUP", "CREATE", "s", "g", "0"), "OK"),
            (("XPENDING", "s", "g"), EMPTY_SUMMARY),
            (("XINFO", "CONSUMERS", "s", "g"), []),
            (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"), None),
        ])

    def test_consumers_made_and_removed_by_hand(self):
        self.add("s", "1-0", "2-0", "3-0")
        self.call("XGROUP", "CREATE", "s", "g", "0")
        self.check([
            (("XGROUP", "CREATECONSUMER", "s", "g", "c"), 1),
            (("XGROUP", "CREATECONSUMER", "s", "g", "c"), 0),
            (("XGROUP", "CREATECONSUMER", "s", "nogroup", "c"), no_group("s", "nogroup")),
            (("XGROUP", "CREATECONSUMER", "s", "g", "c:d"), BAD_NAME),
            (("XGROUP", "CREATECONSUMER", "s", "g"), wrong_args("XGROUP CREATECONSUMER")),
            (("XREADGROUP", "GROUP", "g", "c", "COUNT", "2", "STREAMS", "s", ">"),
             [["s", [entry("1-0", "f", "v0"), entry("2-0", "f", "v1")]]]),
            (("XGROUP", "DELCONSUMER", "s", "g", "c"), 2),
            (("XGROUP", "DELCONSUMER", "s", "g", "c"), 0),
            (("XGROUP", "DELCONSUMER", "s", "nogroup", "c"), no_group("s", "nogroup")),
            (("XGROUP", "DELCONSUMER", "s", "g"), wrong_args("XGROUP DELCONSUMER")),
            (("XPENDING", "s", "g"), EMPTY_SUMMARY),
            (("XINFO", "CONSUMERS", "s", "g"), []),
        ])


class GroupReads(StreamTest):
    def setUp(self):
        super().setUp()
        self.add("s", "1-0", "2-0", "3-0", "4-0")
        self.e = [entry(f"{i}-0", "f", f"v{i - 1}") for i in range(1, 5)]
        self.assertEqual(self.call("XGROUP", "CREATE", "s", "g", "0"), "OK")

    def test_new_entries_history_and_noack(self):
        e = self.e
        self.check([
            (("XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "s", ">"), [["s", e[:2]]]),
            (("XREADGROUP", "GROUP", "g", "bob", "COUNT", "1", "STREAMS", "s", ">"), [["s", e[2:3]]]),
            (("XREADGROUP", "GROUP", "g", "bob", "NOACK", "STREAMS", "s", ">"), [["s", e[3:]]]),
            (("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">"), None),
            # History: each consumer sees only its own pending entries.
            (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"), [["s", e[:2]]]),
            (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "$"), [["s", e[:2]]]),
            (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "1-0"), [["s", e[1:2]]]),
            (("XREADGROUP", "GROUP", "g", "alice", "COUNT", "1", "STREAMS", "s", "0"), [["s", e[:1]]]),
            (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "2-0"), None),
            (("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", "0"), [["s", e[2:3]]]),
            (("XREADGROUP", "GROUP", "g", "carol", "STREAMS", "s", "0"), None),
            (("XINFO", "GROUPS", "s"), [["name", "g", "consumers", 3, "pending", 3, "last-delivered-id", "4-0"]]),
        ])
        self.assertEqual([row[0] for row in self.call("XPENDING", "s", "g", "-", "+", "10", "bob")], ["3-0"])

    def test_new_entries_arrive_after_the_last_delivered(self):
        self.assertEqual(self.call("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"), [["s", self.e]])
        self.add("s", "10-0")
        self.check([
            (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"), [["s", [entry("10-0", "f", "v0")]]]),
            (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"), None),
        ])

    def test_option_words_and_errors(self):
        e = self.e
        self.add("other", "1-0")
        self.check([
            (("XREADGROUP", "group", "g", "c", "FOO", "COUNT", "1", "STREAMS", "s", ">"), [["s", e[:1]]]),
            (("XREADGROUP", "GROUP", "g", "c", "BLOCK", "5000", "COUNT", "x", "STREAMS", "s", ">"), [["s", e[1:]]]),
            (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "s", ">", ">"), None),
            (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "other", ">", ">"), no_group("other", "g", " in XREADGROUP")),
            (("XREADGROUP", "GROUP", "nogroup", "c", "STREAMS", "s", ">"), no_group("s", "nogroup", " in XREADGROUP")),
            (("XREADGROUP", "GROUP", "g:x", "c", "STREAMS", "s", ">"), BAD_NAME),
            (("XREADGROUP", "GROUP", "g", "c:x", "STREAMS", "s", ">"), BAD_NAME),
            (("XREADGROUP", "GROUP", "g"), SYNTAX),
            (("XREADGROUP", "GROUPS", "g", "c", "STREAMS", "s", ">"), SYNTAX),
            (("XREADGROUP",), SYNTAX),
            (("XREADGROUP", "GROUP", "g", "c", "COUNT"), SYNTAX),
            (("XREADGROUP", "GROUP", "g", "c", "BLOCK"), SYNTAX),
            (("XREADGROUP", "GROUP", "g", "c"), UNBALANCED_GROUP),
            (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s"), UNBALANCED_GROUP),
            (("XREADGROUP", "GROUP", "g", "STREAMS", "s", ">"), UNBALANCED_GROUP),
        ])

    def test_a_missing_stream_with_a_group_gives_nothing(self):
        self.assertEqual(self.call("XGROUP", "CREATE", "empty", "g", "$", "MKSTREAM"), "OK")
        self.assertEqual(self.call("XREADGROUP", "GROUP", "g", "c", "STREAMS", "empty", ">"), None)
        consumers = self.call("XINFO", "CONSUMERS", "empty", "g")
        self.assertEqual([row[:4] for row in consumers], [["name", "c", "pending", 0]])

    def test_trimmed_entries_stay_pending_but_are_not_shown(self):
        self.call("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">")
        self.assertEqual(self.call("XTRIM", "s", "MAXLEN", "1"), 3)
        self.assertEqual(self.call("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"), [["s", self.e[3:]]])
        self.assertEqual(self.call("XPENDING", "s", "g"), [4, "1-0", "4-0", [["c", "4"]]])
        listed = self.call("XPENDING", "s", "g", "-", "+", "10")
        self.assertEqual([row[0] for row in listed], ["1-0", "2-0", "3-0", "4-0"])


class Acknowledging(StreamTest):
    def setUp(self):
        super().setUp()
        self.add("s", "1-0", "2-0", "9-0", "10-0")
        self.call("XGROUP", "CREATE", "s", "g", "0")
        self.call("XGROUP", "CREATE", "s", "idle", "$")
        self.call("XREADGROUP", "GROUP", "g", "alice", "COUNT", "3", "STREAMS", "s", ">")
        self.call("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">")

    def listing(self, *args):
        """XPENDING's listing without the idle times, which move."""
        rows = self.call("XPENDING", "s", "g", *args)
        if isinstance(rows, Error):
            return rows
        for row in rows:
            self.assertGreaterEqual(row[2], 0)
        return [[row[0], row[1], row[3]] for row in rows]

    def test_pending_summary_and_listing(self):
        summary = self.call("XPENDING", "s", "g")
        self.assertEqual(summary[:3], [4, "1-0", "10-0"])
        self.assertCountEqual(summary[3], [["alice", "3"], ["bob", "1"]])
        every = [["1-0", "alice", 1], ["2-0", "alice", 1], ["9-0", "alice", 1], ["10-0", "bob", 1]]
        for args, expected in [
            (("-", "+", "10"), every),
            (("-", "+", "+3"), every[:3]),
            (("-", "+", "1"), every[:1]),
            (("-", "+", "0"), []),
            (("abc", "xyz", "10"), every),
            (("2", "9-0", "10"), every[1:3]),
            (("-", "+", "10", "bob"), every[3:]),
            (("-", "+", "10", "carol"), []),
            (("-", "+", "-1"), NOT_INTEGER),
            (("-", "+", "abc"), NOT_INTEGER),
            (("-", "+"), SYNTAX),
            (("-",), SYNTAX),
            (("-", "+", "10", "c:d"), BAD_NAME),
        ]:
            with self.subTest(args=args):
                self.assertEqual(self.listing(*args), expected)
        self.check([
            (("XPENDING", "s", "idle"), EMPTY_SUMMARY),
            (("XPENDING", "s", "nogroup"), no_group("s", "nogroup")),
            (("XPENDING", "missing", "g"), no_group("missing", "g")),
            (("XPENDING", "s", "nogroup", "-", "+", "10"), []),
            (("XPENDING", "s", "a:b"), BAD_NAME),
            (("XPENDING", "s"), wrong_args("XPENDING")),
        ])

    def test_acknowledging(self):
        self.check([
            (("XACK", "s", "g", "1-0", "junk", "2-0"), 2),
            (("XACK", "s", "g", "1-0"), 0),
            (("XACK", "s", "g", "junk"), 0),
            (("XACK", "s", "g", "9-0", "9-0"), 1),
            (("XACK", "s", "nogroup", "10-0"), 0),
            (("XACK", "missing", "g", "10-0"), 0),
            (("XACK", "s", "g:x", "10-0"), BAD_NAME),
            (("XACK", "s", "g"), wrong_args("XACK")),
            (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"), None),
        ])
        summary = self.call("XPENDING", "s", "g")
        self.assertEqual(summary, [1, "10-0", "10-0", [["bob", "1"]]])
        # Acknowledged consumers keep their consumer records.
        consumers = self.call("XINFO", "CONSUMERS", "s", "g")
        self.assertEqual([row[:4] for row in consumers], [["name", "alice", "pending", 0], ["name", "bob", "pending", 1]])
        self.assertEqual(self.call("XINFO", "GROUPS", "s")[0][:6], ["name", "g", "consumers", 2, "pending", 1])


class Introspection(StreamTest):
    def test_xinfo_forms(self):
        self.add("s", "1-0", "2-0")
        self.call("XGROUP", "CREATE", "s", "g9", "0")
        self.call("XGROUP", "CREATE", "s", "g10", "$")
        self.call("XREADGROUP", "GROUP", "g9", "bob", "COUNT", "1", "STREAMS", "s", ">")
        self.call("XREADGROUP", "GROUP", "g9", "alice", "STREAMS", "s", ">")
        self.call("SET", "plain", "value")
        info = ["length", 2, "groups", 2, "last-generated-id", "2-0", "entries-added", 2]
        self.check([
            (("XINFO", "STREAM", "s"), info),
            (("xinfo", "stream", "s", "FULL"), info),
            (("XINFO", "STREAM", "missing"), Error("ERR no such key")),
            (("XINFO", "STREAM", "plain"), Error("ERR no such key")),
            (("XINFO", "GROUPS", "s"), [
                ["name", "g10", "consumers", 0, "pending", 0, "last-delivered-id", "2-0"],
                ["name", "g9", "consumers", 2, "pending", 2, "last-delivered-id", "2-0"],
            ]),
            (("XINFO", "GROUPS", "missing"), []),
            (("XINFO", "CONSUMERS", "s", "g10"), []),
            (("XINFO", "CONSUMERS", "s", "nogroup"), []),
            (("XINFO", "CONSUMERS", "s", "a:b"), BAD_NAME),
            (("XINFO", "CONSUMERS", "s"), wrong_args("XINFO CONSUMERS")),
            (("XINFO", "STREAM"), wrong_args("XINFO")),
            (("XINFO",), wrong_args("XINFO")),
            (("XINFO", "HELP"), Error("ERR unknown XINFO subcommand")),
            (("XINFO", "HELP", "s"), Error("ERR unknown XINFO subcommand")),
        ])
        consumers = self.call("XINFO", "CONSUMERS", "s", "g9")
        self.assertEqual([row[:4] for row in consumers], [["name", "alice", "pending", 1], ["name", "bob", "pending", 1]])
        for row in consumers:
            self.assertEqual(row[4], "idle")
            self.assertTrue(0 <= row[5] < 60_000, row)

    def test_a_fresh_database_reads_as_empty(self):
        self.check([
            (("XLEN", "s"), 0),
            (("XRANGE", "s", "-", "+"), []),
            (("XREAD", "STREAMS", "s", "0"), None),
            (("XINFO", "GROUPS", "s"), []),
            (("XINFO", "STREAM", "s"), Error("ERR no such key")),
            (("XPENDING", "s", "g", "-", "+", "10"), []),
            (("XACK", "s", "g", "1-0"), 0),
        ])


class Peers(StreamTest):
    """The replies as python3-redis and redis-cli read them."""

    def test_python_redis_reads_every_reply(self):
        r = redis.Redis(host="127.0.0.1", port=self.server.port, decode_responses=True, single_connection_client=True)
        self.addCleanup(r.close)
        self.assertTrue(r.execute_command("SAUTH", SECRET))
        self.assertTrue(r.execute_command("SELECT", self.db))
        first = r.xadd("events", {"kind": "login", "user": "ann"})
        second = r.xadd("events", {"kind": "logout", "user": "ann"})
        self.assertEqual(r.xlen("events"), 2)
        self.assertEqual(r.xrange("events"), [(first, {"kind": "login", "user": "ann"}),
                                              (second, {"kind": "logout", "user": "ann"})])
        self.assertEqual([id for id, _ in r.xrevrange("events", count=1)], [second])
        self.assertEqual(r.xread({"events": first}), [["events", [(second, {"kind": "logout", "user": "ann"})]]])
        self.assertTrue(r.xgroup_create("events", "workers", id="0"))
        with self.assertRaises(redis.ResponseError) as busy:
            r.xgroup_create("events", "workers", id="0")
        self.assertIn("BUSYGROUP", str(busy.exception))
        delivered = r.xreadgroup("workers", "w1", {"events": ">"}, count=1)
        self.assertEqual(delivered, [["events", [(first, {"kind": "login", "user": "ann"})]]])
        pending = r.xpending("events", "workers")
        self.assertEqual(pending["pending"], 1)
        self.assertEqual((pending["min"], pending["max"]), (first, first))
        self.assertEqual(pending["consumers"], [{"name": "w1", "pending": 1}])
        rows = r.xpending_range("events", "workers", min="-", max="+", count=10)
        self.assertEqual([(row["message_id"], row["consumer"], row["times_delivered"]) for row in rows],
                         [(first, "w1", 1)])
        self.assertEqual(r.xack("events", "workers", first), 1)
        # XINFO STREAM answers its eight elements; the client's own
        # xinfo_stream() also wants first-entry and last-entry, so it is read
        # without the client's parsing.
        self.assertEqual(r.execute_command("XINFO", "STREAM", "events"),
                         ["length", 2, "groups", 1, "last-generated-id", second, "entries-added", 2])
        self.assertEqual([(g["name"], g["consumers"], g["pending"]) for g in r.xinfo_groups("events")],
                         [("workers", 1, 0)])
        self.assertEqual([c["name"] for c in r.xinfo_consumers("events", "workers")], ["w1"])
        self.assertEqual(r.xtrim("events", 1), 1)
        self.assertEqual(r.xgroup_destroy("events", "workers"), 1)
        with self.assertRaises(redis.ResponseError) as nogroup:
            r.xreadgroup("workers", "w1", {"events": ">"})
        self.assertIn("NOGROUP", str(nogroup.exception))

    def test_redis_cli_session(self):
        lines = self.cli_session([
            ["XADD", "s", "5-1", "f", "v"],
            ["XADD", "s", "5-1", "f", "v"],
            ["XGROUP", "CREATE", "s", "g", "$"],
            ["XGROUP", "CREATE", "s", "g", "$"],
            ["XREADGROUP", "GROUP", "x", "c", "STREAMS", "s", ">"],
            ["XLEN", "s"],
        ])
        self.assertEqual(lines, [
            "5-1",
            NOT_GREATER,
            "OK",
            BUSYGROUP,
            "NOGROUP No such key 's' or consumer group 'x' in XREADGROUP",
            "1",
        ])

    def cli_session(self, commands):
        """Runs `commands` through one redis-cli connection after logging in
        and selecting this test's database; the output lines of `commands`."""
        script = [["SAUTH", SECRET], ["SELECT", str(self.db)], *commands]
        text = "\n".join(" ".join(f'"{word}"' for word in command) for command in script) + "\n"
        done = subprocess.run(["redis-cli", "-p", str(self.server.port)], input=text.encode(), capture_output=True,
                              timeout=15)
        # redis-cli follows each error line with an empty one.
        lines = [line for line in done.stdout.decode().splitlines() if line]
        self.assertEqual(lines[:2], ["OK", "OK"])
        return lines[2:]


class Concurrency(StreamTest):
    """Appends and group reads from several connections at once: each is one
    write, so no id is given twice and no entry is delivered twice."""

    def run_clients(self, count, work):
        """Runs work(client, i) on `count` connections of this test's
        database at once; the results in client order."""
        clients = [nuvrakv_client(self.server, self.db) for _ in range(count)]
        for client in clients:
            self.addCleanup(client.close)
        return in_parallel(lambda i: work(clients[i], i), range(count))

    def test_appenders_and_consumers_at_once(self):
        appended = self.run_clients(4, lambda client, i: [client("XADD", "s", "*", "writer", str(i)) for _ in range(50)])
        ids = [id for ids in appended for id in ids]
        self.assertEqual(len(set(ids)), 200, ids)
        for own in appended:
            # One connection's appends come back in the order it made them.
            self.assertEqual(own, sorted(own, key=lambda id: tuple(map(int, id.split("-")))))
        self.assertEqual(self.call("XLEN", "s"), 200)
        self.assertEqual(self.call("XGROUP", "CREATE", "s", "g", "0"), "OK")

        def consume(client, i):
            got = []
            while (reply := client("XREADGROUP", "GROUP", "g", f"c{i}", "COUNT", "3", "STREAMS", "s", ">")) is not None:
                got += [entry[0] for entry in reply[0][1]]
            return got

        delivered = self.run_clients(4, consume)
        self.assertEqual(sorted(id for got in delivered for id in got), sorted(ids))
        summary = self.call("XPENDING", "s", "g")
        self.assertEqual(summary[0], 200)
        self.assertCountEqual(summary[3], [[f"c{i}", str(len(got))] for i, got in enumerate(delivered) if got])


class Durability(unittest.TestCase):
    """Two consumers share a group's entries; every pending entry, the
    group's position and the consumers outlive a clean restart and a kill."""

    def test_pending_entries_survive_restarts(self):
        with Server() as server:
            db = create_database(server, "durable-streams")
            with nuvrakv_client(server, db) as admin:
                for i in range(10):
                    admin("XADD", "jobs", f"{i + 1}-0", "job", f"j{i}")
                self.assertEqual(admin("XGROUP", "CREATE", "jobs", "workers", "0"), "OK")

            with nuvrakv_client(server, db) as alice, nuvrakv_client(server, db) as bob:
                got_alice = alice("XREADGROUP", "GROUP", "workers", "alice", "COUNT", "4", "STREAMS", "jobs", ">")
                got_bob = bob("XREADGROUP", "GROUP", "workers", "bob", "COUNT", "3", "STREAMS", "jobs", ">")
                self.assertEqual([e[0] for e in got_alice[0][1]], ["1-0", "2-0", "3-0", "4-0"])
                self.assertEqual([e[0] for e in got_bob[0][1]], ["5-0", "6-0", "7-0"])
                self.assertEqual(alice("XACK", "jobs", "workers", "2-0"), 1)
                noack = bob("XREADGROUP", "GROUP", "workers", "bob", "NOACK", "COUNT", "1", "STREAMS", "jobs", ">")
                self.assertEqual(noack[0][1][0][0], "8-0")
                state = self.state(alice)
            self.assertEqual(state["summary"][0], 6)
            self.assertEqual(state["alice"], [["jobs", [entry("1-0", "job", "j0"), entry("3-0", "job", "j2"),
                                                        entry("4-0", "job", "j3")]]])

            server.stop()
            server.start()
            self.assertEqual(self.state_after_login(server, db), state)

            # Writes acknowledged longer than the durable interval before a
            # kill are on disk.
            time.sleep(0.3)
            server.stop(signal.SIGKILL)
            server.start()
            self.assertEqual(self.state_after_login(server, db), state)

            with nuvrakv_client(server, db) as carol:
                self.assertEqual(carol("XREADGROUP", "GROUP", "workers", "carol", "STREAMS", "jobs", ">"),
                                 [["jobs", [entry("9-0", "job", "j8"), entry("10-0", "job", "j9")]]])

    def state_after_login(self, server, db):
        with nuvrakv_client(server, db) as client:
            return self.state(client)

    def state(self, client):
        listing = client("XPENDING", "jobs", "workers", "-", "+", "100")
        summary = client("XPENDING", "jobs", "workers")
        return {
            "summary": summary[:3] + [sorted(summary[3])],
            "listing": [[row[0], row[1], row[3]] for row in listing],
            "alice": client("XREADGROUP", "GROUP", "workers", "alice", "STREAMS", "jobs", "0"),
            "bob": client("XREADGROUP", "GROUP", "workers", "bob", "STREAMS", "jobs", "0"),
            "groups": client("XINFO", "GROUPS", "jobs"),
            "consumers": [row[:4] for row in client("XINFO", "CONSUMERS", "jobs", "workers")],
            "length": client("XLEN", "jobs"),
        }


if __name__ == "__main__":
    unittest.main()
