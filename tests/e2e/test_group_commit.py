"""Many clients writing one database at once: each command stays atomic and
in its own client's order while their writes share commits, a failing
command answers its own error and leaves no trace beside the others, and no
acknowledged durable write is lost to a kill -9."""

import signal
import threading
import time
import unittest

import redis

from harness import Server, base_env
from toolkit import CLIENTS, connect, in_parallel


class ConcurrentWriters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env=base_env())
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()

    def database(self):
        return connect(self.server).execute_command("DATABASE.CREATE", "group commit key")

    def test_counters_on_one_key_lose_nothing(self):
        db = self.database()

        def count(_):
            c = connect(self.server, db)
            for _ in range(10000):
                c.incr("counter")

        in_parallel(count, range(CLIENTS))
        self.assertEqual(connect(self.server, db).get("counter"), "80000")

    def test_pushes_keep_each_clients_order(self):
        db = self.database()

        def push(i):
            c = connect(self.server, db)
            for n in range(1000):
                c.lpush("list", "%d:%d" % (i, n))
                c.rpush("tail", "%d:%d" % (i, n))

        in_parallel(push, range(CLIENTS))
        c = connect(self.server, db)
        for key, newest_first in (("list", True), ("tail", False)):
            elements = c.lrange(key, 0, -1)
            self.assertEqual(len(elements), CLIENTS * 1000, key)
            for i in range(CLIENTS):
                mine = [int(e.split(":")[1]) for e in elements if e.startswith("%d:" % i)]
                expected = list(range(1000))
                self.assertEqual(mine, expected[::-1] if newest_first else expected, "%s of client %d" % (key, i))

    def test_failing_commands_leave_no_trace_beside_the_others(self):
        db = self.database()
        c = connect(self.server, db)
        c.set("text", "not a number")
        c.set("big", str(2 ** 63 - 1))
        c.hset("texthash", "f", "abc")
        c.rpush("shortlist", "a", "b")
        # Each fails in the backend after reading what it would change.
        failing = [
            ("INCR", "text"),
            ("INCRBY", "big", "1"),
            ("HINCRBY", "texthash", "f", "1"),
            ("LSET", "nolist", "0", "v"),
            ("LSET", "shortlist", "5", "v"),
        ]
        replies = {}

        def work(i):
            mine = connect(self.server, db)
            for n in range(300):
                command = failing[(i + n) % len(failing)]
                with self.assertRaises(redis.ResponseError, msg=command) as refused:
                    mine.execute_command(*command)
                replies.setdefault(command, set()).add(str(refused.exception))
                mine.incr("counter")
                mine.hset("h", "f%d" % i, n)

        in_parallel(work, range(CLIENTS))
        # A command answers its own error every time, whatever shared its
        # commit.
        for command in failing:
            self.assertEqual(len(replies[command]), 1, (command, replies[command]))
        self.assertEqual(c.get("counter"), str(CLIENTS * 300))
        self.assertEqual(c.get("text"), "not a number")
        self.assertEqual(c.get("big"), str(2 ** 63 - 1))
        self.assertEqual(c.hgetall("texthash"), {"f": "abc"})
        self.assertEqual(c.lrange("shortlist", 0, -1), ["a", "b"])
        self.assertEqual(c.exists("nolist"), 0)
        self.assertEqual(c.hgetall("h"), {"f%d" % i: "299" for i in range(CLIENTS)})


class KillNineWithManyWriters(unittest.TestCase):
    """Eight clients write one database at once, each one key after another,
    one write at a time or in pipelines of 16, noting when each write was
    acknowledged; after kill -9 and a restart: in DB0, whose every write is
    durable before its reply, every acknowledged write is there; in a created
    database, every write acknowledged more than 200 ms before the kill. Each
    client's keys present are a prefix of its writes."""

    def run_until_killed(self, server, db, depth):
        acked = [[] for _ in range(CLIENTS)]
        stop = threading.Event()

        def write(i):
            c = connect(server, db)
            n = 0
            try:
                while not stop.is_set():
                    if depth == 1:
                        c.set("w%d:%d" % (i, n), "v")
                    else:
                        pipe = c.pipeline(transaction=False)
                        for k in range(depth):
                            pipe.set("w%d:%d" % (i, n + k), "v")
                        pipe.execute()
                    acked[i].extend([time.monotonic()] * depth)
                    n += depth
            except (redis.ConnectionError, redis.TimeoutError):
                pass

        threads = [threading.Thread(target=write, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(2.0)
        server.proc.send_signal(signal.SIGKILL)
        killed_at = time.monotonic()
        server.proc.wait()
        stop.set()
        for t in threads:
            t.join()
        return acked, killed_at

    def test_acknowledged_writes_survive_a_kill(self):
        for depth, db, margin in ((1, 0, 0.0), (1, None, 0.2), (16, 0, 0.0), (16, None, 0.2)):
            with self.subTest(depth=depth, db=db), Server(env=base_env()) as server:
                if db is None:
                    db = connect(server).execute_command("DATABASE.CREATE", "kill key")
                acked, killed_at = self.run_until_killed(server, db, depth)
                self.assertGreater(sum(len(a) for a in acked), 50)
                server.start()
                c = connect(server, db)
                for i, times in enumerate(acked):
                    values = c.mget(["w%d:%d" % (i, n) for n in range(len(times) + depth)])
                    present = [v is not None for v in values]
                    first_missing = present.index(False) if False in present else len(present)
                    self.assertNotIn(True, present[first_missing:], "client %d: not a prefix" % i)
                    for n, at in enumerate(times):
                        if at < killed_at - margin:
                            self.assertTrue(present[n], "w%d:%d acknowledged %.3f s before the kill in db %s"
                                            % (i, n, killed_at - at, db))


if __name__ == "__main__":
    unittest.main()
