"""Many clients writing one database at once: each command stays atomic and
in its own client's order while their writes share commits, a failing
command answers its own error and leaves no trace beside the others.
(test_storage.py kills a server under many writers.)"""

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


if __name__ == "__main__":
    unittest.main()
