"""The vector commands as clients see them: redis-cli and redis-py, binary
batches built in Python, index names that try to leave the index directory,
persistence across a restart, and a long build beside other connections."""

import math
import os
import signal
import struct
import threading
import time
import unittest

import redis

from harness import SECRET, Server, SharedServerTest, base_env, run_binary
from toolkit import Background

USAGES = {
    "VADD": "VECTOR.ADD index_name id [v1,v2,...]",
    "VDEL": "VECTOR.DEL index_name id",
    "VGET": "VECTOR.GET index_name id",
    "VEXISTS": "VECTOR.EXISTS index_name id",
    "VLEN": "VECTOR.LEN index_name",
    "VDROP": "VECTOR.DROP index_name",
    "VINFO": "VECTOR.INFO index_name",
    "VBUILD": "VECTOR.BUILD index_name",
    "VCLEAR": "VECTOR.CLEAR index_name",
    "VCREATE": "VECTOR.CREATE index_name dimensions [METRIC cosine|euclidean|manhattan] [EF_CONSTRUCTION n] "
               "[EF_SEARCH n]",
    "VSEARCH": "VECTOR.SEARCH index_name [v1,v2,...] k [EF_SEARCH n]",
    "VADDBATCH": "VECTOR.ADDBATCH index_name <binary_data>",
    "VADDMULTI": "VECTOR.ADDMULTI index_name [[id,[v1,v2,...]],...]",
    "VSEARCHBYID": "VECTOR.SEARCHBYID index_name id k",
}
MINIMUM = {"VADD": 3, "VSEARCH": 3, "VSEARCHBYID": 3, "VCREATE": 2, "VDEL": 2, "VGET": 2, "VEXISTS": 2,
           "VADDMULTI": 2}


def sine_batch(rows, dimensions):
    """A VADDBATCH block of `rows` items, ids from 0, of smooth distinct vectors."""
    floats = [math.sin(i * 0.37 + d) for i in range(rows) for d in range(dimensions)]
    row = struct.Struct(f"<{dimensions}f")
    return struct.pack("<II", rows, dimensions) + b"".join(
        struct.pack("<I", i) + row.pack(*floats[i * dimensions:(i + 1) * dimensions]) for i in range(rows))


def usage_error(short):
    long = USAGES[short].split(" ")[0]
    return f"wrong number of arguments for '{long}' command. Usage: {USAGES[short]}"


def block(dimensions, items, count=None):
    """The VECTOR.ADDBATCH block of (id, floats) items."""
    out = struct.pack("<II", len(items) if count is None else count, dimensions)
    for item_id, vector in items:
        out += struct.pack("<I", item_id) + struct.pack(f"<{len(vector)}f", *vector)
    return out


def logged_in(server):
    client = redis.Redis(port=server.port, socket_timeout=60)
    assert client.execute_command("SAUTH", SECRET) in (b"OK", "OK", True)
    return client


class VectorCommands(SharedServerTest):
    def setUp(self):
        self.r = logged_in(self.server)

    def tearDown(self):
        for name in self.r.execute_command("VLIST"):
            self.r.execute_command("VDROP", name)
        self.r.close()

    def error_of(self, *args):
        with self.assertRaises(redis.ResponseError) as raised:
            self.r.execute_command(*args)
        return str(raised.exception)

    def cli(self, *args):
        return self.server.cli("-a", SECRET, "--no-auth-warning", *args)

    def test_an_index_through_its_life_with_redis_py(self):
        r = self.r
        self.assertEqual(r.execute_command("VECTOR.CREATE", "items", "3", "METRIC", "l2", "EF_SEARCH", "20"), b"OK")
        self.assertEqual(r.execute_command("VINFO", "items"),
                         [b"name", b"items", b"dimensions", 3, b"metric", b"euclidean", b"n_items", 0,
                          b"needs_build", 0, b"ef_construction", 100, b"ef_search", 20])
        self.assertEqual(r.execute_command("VADD", "items", "1", "[0.5, 1, -2]"), b"OK")
        self.assertEqual(r.execute_command("VADDMULTI", "items", "[[2,[0,0,0]],[3,[1,1,1]]]"), 2)
        self.assertEqual(r.execute_command("VLEN", "items"), 3)
        self.assertEqual(r.execute_command("VINFO", "items")[9], 1)
        self.assertEqual(self.error_of("VGET", "items", "1"),
                         "lorpex error: Metadata are missing on index 0, You must build your database before "
                         "attempting to read it")
        self.assertEqual(r.execute_command("VBUILD", "items"), b"OK")
        self.assertEqual(r.execute_command("VGET", "items", "1"), b"[0.5,1.0,-2.0]")
        self.assertIsNone(r.execute_command("VGET", "items", "9"))
        self.assertEqual(r.execute_command("VEXISTS", "items", "3"), 1)
        self.assertEqual(r.execute_command("VSEARCH", "items", "[1,1,1]", "2"), [[3, b"0"], [2, b"3"]])
        self.assertEqual(r.execute_command("VSEARCHBYID", "items", "2", "5"), [[3, b"3"], [1, b"5.25"]])
        self.assertEqual(r.execute_command("VDEL", "items", "2"), 1)
        self.assertEqual(r.execute_command("VDEL", "items", "2"), 0)
        self.assertEqual(self.error_of("VSEARCH", "items", "[1,1,1]", "2"),
                         "lorpex error: The graph has not been built after an update on index 0")
        self.assertEqual(r.execute_command("VCLEAR", "items"), b"OK")
        self.assertEqual(r.execute_command("VLEN", "items"), 0)
        self.assertEqual(r.execute_command("VLIST"), [b"items"])
        self.assertEqual(r.execute_command("VDROP", "items"), 1)
        self.assertEqual(r.execute_command("VDROP", "items"), 0)
        self.assertEqual(r.execute_command("VECTOR.LIST"), [])

    def test_every_usage_line_through_redis_cli(self):
        for short, minimum in sorted({name: MINIMUM.get(name, 1) for name in USAGES}.items()):
            args = ["i", "1", "[1]"][:minimum - 1]
            with self.subTest(command=short):
                self.assertEqual(self.cli(short, *args), "ERR " + usage_error(short))
                self.assertEqual(self.cli(USAGES[short].split(" ")[0].lower(), *args), "ERR " + usage_error(short))

    def test_argument_errors_through_redis_cli(self):
        self.assertEqual(self.cli("VCREATE", "idx", "3"), "OK")
        cases = [
            (("VCREATE", "x", "0"), "ERR dimensions must be a positive integer"),
            (("VCREATE", "x", "3", "METRIC"), "ERR METRIC requires a value"),
            (("VCREATE", "x", "3", "METRIC", "Cosinus"), "ERR invalid distance metric: Cosinus"),
            (("VCREATE", "x", "3", "EF_CONSTRUCTION", "-1"), "ERR EF_CONSTRUCTION must be a positive integer"),
            (("VCREATE", "x", "3", "EF_SEARCH"), "ERR EF_SEARCH requires a value"),
            (("VCREATE", "x", "3", "M=1", "2"), "ERR unknown option 'M=1'"),
            (("VCREATE", "idx", "5"), "ERR index 'idx' already exists"),
            (("VADD", "idx", "4294967296", "[1,2,3]"), "ERR id must be a non-negative integer"),
            (("VADD", "idx", "1", "[1,2,]"), "ERR invalid vector JSON: trailing comma at line 1 column 6"),
            (("VADD", "idx", "1", ""), "ERR invalid vector JSON: EOF while parsing a value at line 1 column 0"),
            (("VADD", "idx", "1", "[1,2]"), "ERR dimension mismatch: expected 3, got 2"),
            (("VADD", "idx", "1", "[1e39,1,1]"), "ERR invalid vector: components must be finite numbers"),
            (("VADD", "idx", "1", "[0,0,0]"), "ERR invalid vector: a cosine vector must not be all zeros"),
            (("VADD", "nope", "1", "[1,2,3]"), "ERR index 'nope' not found"),
            (("VSEARCH", "idx", "[1,2,3]", "0"), "ERR k must be a positive integer"),
            (("VSEARCH", "nope", "[1,", "3"), "ERR invalid vector JSON: EOF while parsing a value at line 1 column 3"),
            (("VSEARCHBYID", "idx", "-1", "3"), "ERR id must be a non-negative integer"),
            (("VADDMULTI", "idx", "[[1]]"), "ERR invalid items JSON: invalid length 1, expected a tuple of size 2 "
                                           "at line 1 column 5"),
            (("VADDBATCH", "idx"), "ERR VECTOR.ADDBATCH requires binary data as second argument"),
            (("VCREATE", "x", "+"), "ERR dimensions must be a positive integer"),
            (("VCREATE", "x", "4294967296"), "ERR dimensions must be at most 4294967295"),
            (("VCREATE", "x", "3", "EF_CONSTRUCTION"), "ERR EF_CONSTRUCTION requires a value"),
            (("VCREATE", "x", "3", "EF_SEARCH", "0"), "ERR EF_SEARCH must be a positive integer"),
            (("VDEL", "idx", "1.0"), "ERR id must be a non-negative integer"),
            (("VGET", "idx", "+"), "ERR id must be a non-negative integer"),
            (("VEXISTS", "idx", "-1"), "ERR id must be a non-negative integer"),
            (("VGET", "idx", "1"), "ERR lorpex error: Metadata are missing on index 0, You must build your database "
                                   "before attempting to read it"),
            (("VSEARCH", "idx", "[1,2]", "3"), "ERR dimension mismatch: expected 3, got 2"),
            (("VSEARCH", "idx", "[1,2,1e39]", "3"), "ERR invalid vector: components must be finite numbers"),
            (("VSEARCH", "idx", "[0,0,-0]", "3"), "ERR invalid vector: a cosine vector must not be all zeros"),
            (("VSEARCH", "idx", "[1,2,3]", "-3"), "ERR k must be a positive integer"),
            (("VSEARCHBYID", "idx", "1", "0"), "ERR k must be a positive integer"),
            (("VADDMULTI", "idx", "[[1,[1,2,3]],[2,[1,2]]]"), "ERR dimension mismatch: expected 3, got 2"),
            (("VADDMULTI", "idx", "[[1,[1,2,3]],[2,[1,-1e39,2]]]"),
             "ERR invalid vector: components must be finite numbers"),
            (("VADDMULTI", "idx", "[[1,[1,2,3]],[2,[0,0,0]]]"),
             "ERR invalid vector: a cosine vector must not be all zeros"),
            (("VADDMULTI", "idx", "[[4294967296,[1,2,3]]]"),
             "ERR invalid items JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 13"),
            (("VLEN", "idx"), "0"),
        ]
        for name in ("VLEN", "VINFO", "VBUILD", "VCLEAR", "VDROP"):
            cases.append(((name, "nope"), "0" if name == "VDROP" else "ERR index 'nope' not found"))
        for name in ("VDEL", "VGET", "VEXISTS"):
            cases.append(((name, "nope", "1"), "ERR index 'nope' not found"))
        cases += [
            (("VADD", "idx", "1", "[1,2,3]"), "OK"),
            (("VBUILD", "idx"), "OK"),
            (("VSEARCHBYID", "idx", "9", "3"), "ERR item 9 not found"),
        ]
        for args, reply in cases:
            with self.subTest(args=args):
                self.assertEqual(self.cli(*args), reply)

    def test_binary_batches_built_in_python(self):
        r = self.r
        r.execute_command("VCREATE", "b", "2", "METRIC", "manhattan")
        # Any bytes at all: these are not valid UTF-8.
        data = block(2, [(7, [1.0, -1.0]), (8, [0.5, 2.0]), (7, [3.0, 4.0])])
        self.assertRaises(UnicodeDecodeError, data.decode)
        self.assertEqual(r.execute_command("VADDBATCH", "b", data), 3)
        self.assertEqual(r.execute_command("VECTOR.ADDBATCH", "b", block(2, [])), 0)
        r.execute_command("VBUILD", "b")
        self.assertEqual(r.execute_command("VGET", "b", "7"), b"[3.0,4.0]")
        self.assertEqual(r.execute_command("VSEARCH", "b", "[0,0]", "10"), [[8, b"2.5"], [7, b"7"]])
        cases = [
            (b"\x01\x00\x00", "binary data too short for header"),
            (block(0, [], count=5), "dimensions must be > 0"),
            (block(2, [(1, [1.0, 2.0])]) + b"\x00", "binary data size mismatch: expected 20 bytes, got 21"),
            (struct.pack("<II", 1 << 30, 0xFFFFFFFF), "binary data size mismatch: expected 18446744073709551624 "
                                                      "bytes, got 8"),
            (block(3, [(1, [1.0, 2.0, 3.0])]), "dimension mismatch: index has 2 dimensions, data has 3"),
            (block(2, [(1, [1.0, 2.0]), (2, [math.nan, 1.0])]), "invalid vector: components must be finite numbers"),
            (block(2, [(1, [1.0, 2.0]), (2, [math.inf, 1.0])]), "invalid vector: components must be finite numbers"),
        ]
        for data, reply in cases:
            with self.subTest(reply=reply):
                self.assertEqual(self.error_of("VADDBATCH", "b", data), reply)
        self.assertEqual(r.execute_command("VLEN", "b"), 2)
        r.execute_command("VCREATE", "c", "2", "METRIC", "cosine")
        self.assertEqual(self.error_of("VADDBATCH", "c", block(2, [(1, [1.0, 2.0]), (2, [0.0, -0.0])])),
                         "invalid vector: a cosine vector must not be all zeros")
        self.assertEqual(r.execute_command("VLEN", "c"), 0)

    def test_a_binary_id_gets_the_utf8_refusal(self):
        self.r.execute_command("VCREATE", "u", "2")
        refusal = "invalid argument: arguments must be valid UTF-8 bulk strings"
        for args in (("VDEL", "u", b"\xff"), ("VADD", b"\xc3\x28", "1", "[1,2]"), ("VSEARCH", "u", b"[1,\xff]", "1")):
            with self.subTest(args=args):
                self.assertEqual(self.error_of(*args), refusal)

    def test_names_that_would_leave_the_index_directory(self):
        data_dir = self.server.data_dir
        before = sorted(os.walk(data_dir))
        for name in ("", ".", "..", "../escape", "../../escape", "a/b", "/tmp/escape", "x\x00y"):
            with self.subTest(name=name):
                self.assertTrue(self.error_of("VCREATE", name, "3").startswith("invalid index name"))
                # Never registered, so DROP looks at no file at all.
                self.assertEqual(self.r.execute_command("VDROP", name), 0)
        self.assertEqual(sorted(os.walk(data_dir)), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(data_dir), "escape")))

    def test_each_database_has_its_own_indexes(self):
        r = self.r
        first, second = (r.execute_command("DATABASE.CREATE", key) for key in ("key-one", "key-two"))
        for db, dimensions in ((first, 2), (second, 3)):
            self.assertTrue(r.execute_command("SELECT", db))
            self.assertEqual(r.execute_command("VCREATE", "same", dimensions), b"OK")
        self.assertEqual(r.execute_command("VINFO", "same")[3], 3)
        self.assertTrue(r.execute_command("SELECT", first))
        self.assertEqual(r.execute_command("VINFO", "same")[3], 2)
        self.assertTrue(r.execute_command("SELECT", 0))
        self.assertEqual(self.error_of("VINFO", "same"), "index 'same' not found")
        for db in (first, second):
            self.assertTrue(os.path.isdir(os.path.join(self.server.data_dir, f"db{db}", "vectors", "same")))
            r.execute_command("SELECT", db)
            self.assertEqual(r.execute_command("VDROP", "same"), 1)
        r.execute_command("SELECT", 0)

    def test_drop_removes_a_planted_link_and_not_its_target(self):
        outside = os.path.join(self.server.dir.name, "outside")
        os.makedirs(os.path.join(outside, "deeper"), exist_ok=True)
        with open(os.path.join(outside, "deeper", "keep"), "w") as f:
            f.write("keep")
        self.r.execute_command("VCREATE", "linked", "2")
        index_dir = os.path.join(self.server.data_dir, "db0", "vectors", "linked")
        os.symlink(outside, os.path.join(index_dir, "link"))
        self.assertEqual(self.r.execute_command("VDROP", "linked"), 1)
        self.assertFalse(os.path.lexists(index_dir))
        self.assertTrue(os.path.exists(os.path.join(outside, "deeper", "keep")))


class VectorServer(unittest.TestCase):
    def test_indexes_persist_across_a_restart(self):
        with Server() as server:
            r = logged_in(server)
            r.execute_command("VCREATE", "kept", "2", "METRIC", "l2")
            r.execute_command("VADDBATCH", "kept", block(2, [(1, [1.0, 0.0]), (2, [0.0, 1.0])]))
            r.execute_command("VBUILD", "kept")
            r.execute_command("VADD", "kept", "3", "[5,5]")
            r.close()
            self.assertEqual(server.stop(), 0)
            server.start()
            r = logged_in(server)
            self.assertEqual(r.execute_command("VLIST"), [])
            self.assertEqual(r.execute_command("VCREATE", "kept", "2", "METRIC", "l2"), b"OK")
            self.assertEqual(r.execute_command("VLEN", "kept"), 3)
            # The item added after the build still waits for one.
            self.assertEqual(r.execute_command("VINFO", "kept")[9], 1)
            r.execute_command("VBUILD", "kept")
            self.assertEqual(r.execute_command("VSEARCH", "kept", "[1,0]", "1"), [[1, b"0"]])
            self.assertEqual(r.execute_command("VGET", "kept", "3"), b"[5.0,5.0]")

            # A kill right after the replies, in a database made for it: each
            # reply came after its commit.
            db = r.execute_command("DATABASE.CREATE", "vectors-key")
            self.assertTrue(r.execute_command("SELECT", db))
            r.execute_command("VCREATE", "killed", "2", "METRIC", "l2")
            r.execute_command("VADDMULTI", "killed", "[[1,[1,0]],[2,[0,1]]]")
            r.execute_command("VBUILD", "killed")
            self.assertEqual(r.execute_command("VDEL", "killed", "2"), 1)
            r.close()
            server.stop(signal.SIGKILL)
            server.start()
            r = logged_in(server)
            self.assertTrue(r.execute_command("SELECT", db))
            self.assertEqual(r.execute_command("VCREATE", "killed", "2", "METRIC", "l2"), b"OK")
            self.assertEqual(r.execute_command("VLEN", "killed"), 1)
            self.assertEqual(r.execute_command("VINFO", "killed")[9], 1)
            self.assertTrue(os.path.isdir(os.path.join(server.data_dir, f"db{db}", "vectors", "killed")))
            r.close()

    def test_a_long_build_leaves_other_connections_served(self):
        # One runtime thread: were the build on it, nothing else would be answered.
        # One vector thread: a vector command sent during the build waits for it.
        with Server(env=base_env(NUVRAKV_WORKER_THREADS="1", NUVRAKV_VECTOR_THREADS="1")) as server:
            r = logged_in(server)
            r.execute_command("VCREATE", "big", "32", "METRIC", "l2", "EF_CONSTRUCTION", "400")
            rows = 20000
            self.assertEqual(r.execute_command("VADDBATCH", "big", sine_batch(rows, 32)), rows)
            done = threading.Event()
            builder_client, asker_client = logged_in(server), logged_in(server)

            def build():
                builder_client.execute_command("VBUILD", "big")
                done.set()

            asked = []

            def ask():
                # Sent once the build surely holds the one vector thread.
                time.sleep(0.3)
                during_build = not done.is_set()
                asked.append((during_build, asker_client.execute_command("VINFO", "big")[9]))

            builder, asker = Background(build), Background(ask)
            started = time.monotonic()
            builder.start()
            asker.start()
            time.sleep(0.1)
            other = redis.Redis(port=server.port, socket_timeout=5)
            answered_during_build = 0
            while not done.is_set() and time.monotonic() - started < 120:
                self.assertTrue(other.ping())
                answered_during_build += 0 if done.is_set() else 1
                time.sleep(0.05)
            builder.finish()
            asker.finish()
            self.assertGreater(answered_during_build, 0, "the build ended before any PING was sent")
            # (sent during the build, needs_build when answered): it waited for the build.
            self.assertEqual(asked, [(True, 0)])
            self.assertEqual(r.execute_command("VINFO", "big")[9], 0)

    def test_writers_queued_behind_a_build_leave_other_indexes_served(self):
        # Two vector threads: the build holds one, and the writes queued behind it on the same
        # index must leave the other free for a search in another database.
        with Server(env=base_env(NUVRAKV_VECTOR_THREADS="2")) as server:
            r = logged_in(server)
            r.execute_command("VCREATE", "big", "32", "METRIC", "l2", "EF_CONSTRUCTION", "400")
            rows = 20000
            self.assertEqual(r.execute_command("VADDBATCH", "big", sine_batch(rows, 32)), rows)
            other_db = r.execute_command("DATABASE.CREATE", "other-key")
            searcher = logged_in(server)
            self.assertTrue(searcher.execute_command("SELECT", other_db))
            searcher.execute_command("VCREATE", "small", "2", "METRIC", "l2")
            searcher.execute_command("VADD", "small", "1", "[1,0]")
            searcher.execute_command("VBUILD", "small")

            done = threading.Event()
            replies = {}

            def run(name, *command):
                client = logged_in(server)
                replies[name] = client.execute_command(*command)
                client.close()

            def build():
                run("build", "VBUILD", "big")
                done.set()

            builder = Background(build)
            builder.start()
            time.sleep(0.3)
            vector = "[" + ",".join(["0.5"] * 32) + "]"
            writers = [Background(run, f"add{i}", "VADD", "big", str(rows + i), vector) for i in range(3)]
            for writer in writers:
                writer.start()
            time.sleep(0.3)
            during_build = not done.is_set()
            found = searcher.execute_command("VSEARCH", "small", "[1,0]", "1")
            answered_during_build = not done.is_set()
            builder.finish()
            for writer in writers:
                writer.finish()
            self.assertTrue(during_build, "the build ended before the search was sent")
            self.assertEqual(found[0][0], 1)
            self.assertTrue(answered_during_build, "the search waited for the build")
            self.assertEqual(replies, {"build": b"OK", "add0": b"OK", "add1": b"OK", "add2": b"OK"})
            self.assertEqual(r.execute_command("VLEN", "big"), rows + 3)

    def test_a_bad_vector_thread_count_refuses_start_up(self):
        for value in ("0", "x", "-2"):
            with self.subTest(value=value):
                code, _, err = run_binary(["--encryption-key", "k", "--admin-secret", SECRET],
                                          env=base_env(NUVRAKV_VECTOR_THREADS=value))
                self.assertEqual(code, 1)
                self.assertIn(f'Error: NUVRAKV_VECTOR_THREADS must be a whole number from 1 to 4096, not "{value}"',
                              err)


if __name__ == "__main__":
    unittest.main()
