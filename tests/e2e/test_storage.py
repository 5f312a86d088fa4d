"""The storage backend through the server, with redis-py and redis-cli:
the data operations in DB0 and in a created database, SELECT, INFO, MEMORY,
DBSIZE, COMPACT, FLUSHDB, idle databases closing and reopening, values never
stored in the clear (and deciphered by an independent implementation), and
no acknowledged write lost to a kill -9."""

import base64
import hashlib
import os
import re
import signal
import subprocess
import time
import unittest

import redis
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from harness import SECRET
from toolkit import (AckedWriter, Background, check_after_kill, connect, in_parallel, kill, kill_while_writing,
                     start_server)

# The idle-close task's tick and idle limit in ms (a test-only setting).
IDLE_CLOSE = "100,400"


class Storage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = start_server(NUVRAKV_TEST_IDLE_CLOSE=IDLE_CLOSE)
        cls.admin = connect(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()

    def create(self, key_text="db key"):
        return self.admin.execute_command("DATABASE.CREATE", key_text)

    def exercise(self, c):
        c.set("t:s", "v")
        self.assertEqual(c.get("t:s"), "v")
        self.assertTrue(c.expire("t:s", 100))
        self.assertIn(c.ttl("t:s"), (99, 100))
        self.assertEqual(c.incr("t:n"), 1)
        self.assertEqual(c.incrby("t:n", 41), 42)
        self.assertEqual(c.hset("t:h", mapping={"f": "1", "g": "2"}), 2)
        self.assertEqual(c.hgetall("t:h"), {"f": "1", "g": "2"})
        self.assertEqual(c.rpush("t:l", "a", "b"), 2)
        self.assertEqual(c.lpush("t:l", "z"), 3)
        self.assertEqual(c.lrange("t:l", 0, -1), ["z", "a", "b"])
        self.assertEqual(c.sadd("t:set", "x", "y", "x"), 2)
        self.assertEqual(c.smembers("t:set"), {"x", "y"})
        self.assertEqual(c.type("t:h"), "hash")
        self.assertEqual(sorted(c.keys("t:*")), ["t:n", "t:s"])
        self.assertEqual(c.delete("t:s", "t:h", "t:l", "t:set", "t:none"), 4)
        self.assertIsNone(c.get("t:s"))

    def test_operations_in_db0_and_in_a_created_database(self):
        self.exercise(connect(self.server))
        db = self.create()
        c = connect(self.server, db)
        self.assertEqual(c.get("ping"), "pong")
        self.exercise(c)
        self.assertEqual(c.dbsize(), 2)  # ping and t:n

    def test_select_edge_cases(self):
        c = connect(self.server)
        db = self.create()
        self.assertEqual(c.execute_command("SELECT", "+%d" % db), "OK")
        self.assertEqual(c.get("ping"), "pong")
        for bad, text in (("-1", "invalid DB index"), ("5x", "invalid DB index"), ("", "invalid DB index"),
                          ("1000", "DB index is out of range")):
            with self.subTest(bad=bad):
                with self.assertRaisesRegex(redis.ResponseError, "^" + text + "$"):
                    c.execute_command("SELECT", bad)
        self.assertEqual(c.execute_command("SELECT", "999"), "OK")
        with self.assertRaisesRegex(redis.ResponseError, "^database 999 not loaded$"):
            c.get("k")
        anonymous = redis.Redis(port=self.server.port, decode_responses=True)
        with self.assertRaisesRegex(redis.ResponseError, "no permission to access database %d" % db):
            anonymous.execute_command("SELECT", db)

    def test_info_memory_and_dbsize(self):
        db = self.create()
        c = connect(self.server, db)
        c.set("a", "1")
        info = c.execute_command("INFO")
        headers = [line for line in info.split("\r\n") if line.startswith("# ")]
        self.assertEqual(headers, ["# Server", "# Clients", "# Memory", "# Stats", "# Replication", "# CPU",
                                   "# Cluster", "# Keyspace"])
        self.assertTrue(info.endswith("# Keyspace\r\ndb%d:keys=2,expires=0,avg_ttl=0\r\n" % db), info[-80:])
        self.assertIn("process_id:%d\r\n" % self.server.proc.pid, info)
        self.assertIn("tcp_port:6379\r\n", info)
        rss = int(re.search(r"used_memory:(\d+)\r\n", info).group(1))
        self.assertGreater(rss, 1 << 20)
        self.assertTrue(c.execute_command("INFO", "cpu").startswith("# CPU\r\n"))
        self.assertEqual(c.execute_command("INFO", "nonsense"), "")
        self.assertEqual(c.dbsize(), 2)
        usage = c.execute_command("MEMORY", "USAGE", "whatever")
        on_disk = sum(os.path.getsize(os.path.join(self.server.data_dir, name))
                      for name in os.listdir(self.server.data_dir)
                      if os.path.isfile(os.path.join(self.server.data_dir, name)))
        self.assertGreater(usage, 0)
        self.assertLessEqual(abs(usage - on_disk), on_disk // 2)
        stats = c.execute_command("MEMORY", "STATS")
        self.assertEqual(stats[0], "VmSize")
        self.assertEqual(stats[-2], "open_databases")
        self.assertGreaterEqual(stats[-1], 2)
        with self.assertRaisesRegex(redis.ResponseError, "unknown MEMORY subcommand"):
            c.execute_command("MEMORY", "DOCTOR")

    def test_compact_shrinks_after_deletions_and_keeps_every_key(self):
        db = self.create()
        c = connect(self.server, db)
        c.mset({"junk%d" % i: "x" * 300 for i in range(6000)})
        c.mset({"keep%d" % i: "value%d" % i for i in range(100)})
        c.hset("h", mapping={"f": "v"})
        c.rpush("l", "a", "b")
        c.sadd("s", "m")
        c.xadd("x", {"f": "v"}, id="5-1")
        c.expire("keep0", 1000)
        c.delete(*["junk%d" % i for i in range(6000)])
        reply = c.execute_command("COMPACT")
        before, after, saved = map(int, re.fullmatch(r"OK compacted (\d+) -> (\d+) bytes \(saved (\d+)\)", reply).groups())
        self.assertLess(after, before)
        self.assertEqual(saved, before - after)
        self.assertEqual(c.mget(["keep%d" % i for i in range(100)]), ["value%d" % i for i in range(100)])
        self.assertEqual((c.hgetall("h"), c.lrange("l", 0, -1), c.smembers("s")), ({"f": "v"}, ["a", "b"], {"m"}))
        self.assertEqual(c.xrange("x"), [("5-1", {"f": "v"})])
        self.assertGreater(c.ttl("keep0"), 900)
        # Hashes, lists and sets are not counted; each record of a stream is.
        self.assertEqual(c.dbsize(), 103)
        names = os.listdir(self.server.data_dir)
        self.assertNotIn("db%d.compact.tmp" % db, names)
        self.assertNotIn("db%d.backup" % db, names)

    def test_flushdb(self):
        with self.assertRaisesRegex(redis.ResponseError, "^FLUSHDB is not allowed on the admin database$"):
            connect(self.server).flushdb()
        c = connect(self.server, self.create())
        c.set("a", "1")
        self.assertTrue(c.flushdb())
        self.assertEqual(c.dbsize(), 0)

    def test_idle_database_closes_and_its_session_goes_on(self):
        db = self.create()
        c = connect(self.server, db)
        c.set("kept", "yes")
        self.assertTrue(self.server.wait_for_output("Closing idle database %d" % db, timeout=10),
                        self.server.output()[-2000:])
        # The session's next command opens it again from its record.
        self.assertEqual(c.get("kept"), "yes")
        self.assertGreaterEqual(self.server.output().count("Opening database %d at" % db), 2)

    def test_a_redis_cli_session(self):
        db = self.create()
        script = "\n".join([
            "SAUTH " + SECRET, "SELECT %d" % db, 'SET cli:s "hello world"', "APPEND cli:s !", "GET cli:s",
            "HSET cli:h f v", "HGET cli:h f", "RPUSH cli:l a b", "LRANGE cli:l 0 -1", "SADD cli:set m",
            "SISMEMBER cli:set m", "XADD cli:x 1-1 f v", "XLEN cli:x", "TYPE cli:h", "DBSIZE", "INFO keyspace",
            "DEL cli:s cli:h cli:l", "GET cli:s", "SELECT 1000", "FLUSHDB", "DBSIZE"]) + "\n"
        done = subprocess.run(["redis-cli", "-p", str(self.server.port)], input=script.encode(),
                              capture_output=True, timeout=30)
        self.assertEqual(done.stdout.decode().split("\n"), [
            "OK", "OK", "OK", "12", "hello world!", "1", "v", "2", "a", "b", "1", "1", "1-1", "1", "hash",
            # Counted: ping, cli:s and both records of the stream.
            "4", "# Keyspace\r", "db%d:keys=4,expires=0,avg_ttl=0\r" % db, "3", "", "ERR DB index is out of range",
            "", "OK", "0", ""])

    def test_racing_selects_open_a_closed_database_once(self):
        db = self.create()
        closed = "Closing idle database %d\n" % db
        self.assertTrue(self.server.wait_for_output(closed, timeout=10), self.server.output()[-2000:])
        clients = [connect(self.server) for _ in range(50)]
        replies = in_parallel(lambda c: c.execute_command("SELECT", db), clients, together=True)
        self.assertEqual(replies, ["OK"] * len(clients))
        # Opened once each time it was closed, never twice while open.
        events = re.findall(r"Opening database %d at |Closing idle database %d\n" % (db, db), self.server.output())
        opened = [e.startswith("Opening") for e in events]
        self.assertGreaterEqual(opened.count(True), 2, events)
        self.assertNotIn([True, True], [opened[i:i + 2] for i in range(len(opened) - 1)], events)

    def test_no_key_text_or_secret_reaches_a_file(self):
        key_text, user_secret = "KEY-TEXT-MARKER-31", "USER-SECRET-MARKER-47"
        db = self.create(key_text)
        self.assertEqual(self.admin.execute_command("USER.CREATESECRET", "marker", user_secret), "OK")
        self.assertEqual(self.admin.execute_command("USER.GRANT", db, "marker", "write"), "OK")
        c = redis.Redis(port=self.server.port, decode_responses=True)
        self.assertEqual(c.execute_command("SAUTH", user_secret), "OK")
        contents = stored_bytes(self.server.data_dir)
        self.assertIn(b"admin:db:%d" % db, contents)
        for text in (key_text, user_secret, SECRET, "e2e-key"):
            digest = hashlib.sha256(text.encode()).digest()
            for form in (text.encode(), digest, digest.hex().encode()):
                with self.subTest(text=text, form=form[:8]):
                    self.assertNotIn(form, contents)

    def test_no_plaintext_value_reaches_a_file_and_the_cipher_is_standard(self):
        key_text = "independent key"
        db = self.create(key_text)
        c = connect(self.server, db)
        c.set("s", "MARKER-STRING-VALUE")
        c.hset("h", "field", "MARKER-HASH-VALUE")
        c.rpush("l", "MARKER-LIST-ELEMENT")
        c.sadd("set", "MARKER-SET-MEMBER")
        c.xadd("x", {"f": "MARKER-STREAM-VALUE"})
        time.sleep(0.5)  # past the durable follow-up commit
        contents = stored_bytes(self.server.data_dir)
        for marker in (b"MARKER-STRING-VALUE", b"MARKER-HASH-VALUE", b"MARKER-LIST-ELEMENT", b"MARKER-SET-MEMBER",
                       b"MARKER-STREAM-VALUE"):
            self.assertNotIn(marker, contents)
        self.assertIn(b"H:h:field", contents)  # names are stored plain
        with open(os.path.join(self.server.data_dir, "db%d.zelk" % db), "rb") as f:
            image = f.read()
        key = hashlib.sha256(key_text.encode()).digest()
        aead = ChaCha20Poly1305(key)
        # A set member's cipher text is deterministic: made here, it is the
        # rest of its record key.
        member = b"MARKER-SET-MEMBER"
        nonce = hashlib.sha256(key + member).digest()[:12]
        self.assertIn(b"S:set:" + base64.b64encode(nonce + aead.encrypt(nonce, member, None)), image)
        # Values lie side by side in a page: try each window of a value's
        # cipher-text length in every Base64 run.
        runs = re.findall(rb"[A-Za-z0-9+/=]{40,}", image)
        for plain in (b"MARKER-STRING-VALUE", b"MARKER-HASH-VALUE", b"MARKER-LIST-ELEMENT", b"MARKER-STREAM-VALUE"):
            length = (len(plain) + 28 + 2) // 3 * 4
            self.assertTrue(any(decrypts(aead, run[i:i + length], plain)
                                for run in runs for i in range(len(run) - length + 1)), plain)


def stored_bytes(data_dir):
    """The files of the data directory, one after another."""
    contents = b""
    for name in os.listdir(data_dir):
        path = os.path.join(data_dir, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                contents += f.read()
    return contents


def compact_ignoring_the_kill(client):
    try:
        client.execute_command("COMPACT")
    except (redis.ConnectionError, redis.TimeoutError):
        pass


def decrypts(aead, text, plain):
    try:
        raw = base64.b64decode(text, validate=True)
        return aead.decrypt(raw[:12], raw[12:], None) == plain
    except (ValueError, InvalidTag):
        return False


class KillNine(unittest.TestCase):
    """Restarts after kill -9 keep every write they should."""

    def test_acknowledged_writes_survive_a_kill(self):
        # Clients write one key after another, one write at a time or in
        # pipelines of 16, and note each acknowledgement; after kill -9 and a
        # restart each one's keys present are a prefix of its writes: in DB0,
        # whose every write is durable before its reply, every acknowledged
        # write is there; in a created database every write acknowledged
        # more than 200 ms before the kill.
        for clients, depth, created, window in ((1, 1, True, 0.2), (8, 1, False, 0.0), (8, 1, True, 0.2),
                                                (8, 16, False, 0.0), (8, 16, True, 0.2)):
            with self.subTest(clients=clients, depth=depth, created=created), start_server() as server:
                db = connect(server).execute_command("DATABASE.CREATE", "kill key") if created else 0
                writers = [AckedWriter(server, db, "w%d:" % i, depth) for i in range(clients)]
                killed_at = kill_while_writing(server, writers, 2.0)
                self.assertGreater(sum(len(writer.acked) for writer in writers), 50)
                server.start()
                client = connect(server, db)
                for writer in writers:
                    check_after_kill(self, client, writer, killed_at, window)

    def test_quiet_writes_survive_a_kill_or_a_stop(self):
        # A write to DB0 is durable before its reply; elsewhere a durable
        # commit follows a non-durable one within about 100 ms even when no
        # further write comes, and a stop closes every database cleanly.
        with start_server() as server:
            created = connect(server).execute_command("DATABASE.CREATE", "quiet key")
            for db, pause, sig in ((0, 0.0, signal.SIGKILL), (created, 0.5, signal.SIGKILL),
                                   (created, 0.0, signal.SIGINT)):
                with self.subTest(db=db, pause=pause, signal=sig):
                    c = connect(server, db)
                    names = ["quiet%d-%d" % (sig, i) for i in range(30)]
                    for name in names:
                        c.set(name, name)
                    time.sleep(pause)
                    server.proc.send_signal(sig)
                    server.proc.wait()
                    server.start()
                    self.assertEqual(connect(server, db).mget(names), names)

    def test_a_kill_during_compact_loses_nothing(self):
        with start_server() as server:
            db = connect(server).execute_command("DATABASE.CREATE", "compact key")
            c = connect(server, db)
            for first in range(0, 20000, 2000):
                c.mset({"k%d" % i: "v%d" % i for i in range(first, first + 2000)})
            c.delete(*["k%d" % i for i in range(0, 20000, 2)])
            kept = ["k%d" % i for i in range(1, 20000, 2)]
            started = time.monotonic()
            c.execute_command("COMPACT")
            duration = time.monotonic() - started
            # Kills at points spread over a COMPACT's run: the copy, the
            # renames and the reopen.
            for fraction in (0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 1.2):
                with self.subTest(fraction=fraction):
                    c = connect(server, db)
                    with Background(compact_ignoring_the_kill, c):
                        time.sleep(duration * fraction)
                        kill(server)
                    server.start()
                    self.assertEqual(connect(server, db).mget(kept), ["v%d" % i for i in range(1, 20000, 2)])
            self.assertRegex(connect(server, db).execute_command("COMPACT"), r"^OK compacted ")
            names = os.listdir(server.data_dir)
            self.assertNotIn("db%d.compact.tmp" % db, names)
            self.assertNotIn("db%d.backup" % db, names)


def disk_bytes(path):
    return os.stat(path).st_blocks * 512


class BigValues(unittest.TestCase):
    def test_big_values_round_trip_and_take_little_disk(self):
        # Values of a few MiB (one of each length mod 3) read back intact
        # after a restart and after COMPACT, and the file takes at most
        # twice their size on disk although each one's page is twice its
        # text's size.
        with start_server() as server:
            db = connect(server).execute_command("DATABASE.CREATE", "big key")
            size = 4 << 20
            values = {"big%d" % extra: "é" + base64.b64encode(os.urandom(size)).decode()[:size - 2 + extra]
                      for extra in range(3)}
            connect(server, db).mset(values)

            def read_back_after_a_restart():
                server.stop()
                server.start()
                c = connect(server, db)
                for name, value in values.items():
                    self.assertEqual(c.get(name), value, name)
                return c

            read_back_after_a_restart().execute_command("COMPACT")
            self.assertLess(disk_bytes(os.path.join(server.data_dir, "db%d.zelk" % db)), 2 * 3 * size)
            read_back_after_a_restart()


class StartUp(unittest.TestCase):
    def test_another_encryption_key_is_refused_at_start_up(self):
        with start_server() as server:
            connect(server).execute_command("DATABASE.CREATE", "some key")
            self.assertEqual(server.stop(), 0)
            key = server.args.index("--encryption-key") + 1
            server.args[key] = "another key"
            server.wait = False
            server.start()
            self.assertEqual(server.wait_exit(), 1)
            self.assertRegex(server.errors(), r"^Error: .*--encryption-key")
            # Nothing was written under the second key: the first opens DB0 again.
            server.args[key] = "e2e-key"
            server.wait = True
            server.start()
            self.assertEqual(connect(server).execute_command("DATABASE.STATUS", "all")[0][1], 1)


if __name__ == "__main__":
    unittest.main()
