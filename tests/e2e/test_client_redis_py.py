"""redis-py as applications use it: login with password=, plain calls,
pipelines without MULTI, scan_iter, hashes from dicts, streams read through
a consumer group, a pool shared by 20 threads, and quit()."""

import unittest

import redis

from harness import SECRET, SharedServerTest
from toolkit import in_parallel


class RedisPyClient(SharedServerTest):
    def client(self, **options):
        client = redis.Redis(port=self.server.port, password=SECRET, decode_responses=True, **options)
        self.addCleanup(client.close)
        return client

    def test_password_login_over_both_listeners(self):
        for options in ({"port": self.server.port}, {"unix_socket_path": self.server.socket_path}):
            with self.subTest(options), redis.Redis(password=SECRET, **options) as client:
                self.assertTrue(client.set("login:key", "v"))
                self.assertEqual(client.get("login:key"), b"v")

    def test_wrong_password_fails_the_connection(self):
        with redis.Redis(port=self.server.port, password="not-the-secret") as client:
            with self.assertRaises(redis.exceptions.ResponseError) as caught:
                client.get("key")
            self.assertIn("invalid credentials", str(caught.exception))

    def test_plain_calls(self):
        r = self.client()
        cases = [
            (lambda: r.set("plain:s", "value"), True),
            (lambda: r.get("plain:s"), "value"),
            (lambda: r.set("plain:s", "other", nx=True), None),
            (lambda: r.append("plain:s", "++"), 7),
            (lambda: r.strlen("plain:s"), 7),
            (lambda: r.getrange("plain:s", 0, 2), "val"),
            (lambda: r.incr("plain:n"), 1),
            (lambda: r.incrby("plain:n", 41), 42),
            (lambda: r.decr("plain:n"), 41),
            (lambda: r.mset({"plain:a": "1", "plain:b": "2"}), True),
            (lambda: r.mget(["plain:a", "plain:b", "plain:missing"]), ["1", "2", None]),
            (lambda: r.exists("plain:a", "plain:b", "plain:missing"), 2),
            (lambda: r.type("plain:a"), "string"),
            (lambda: r.expire("plain:a", 100), True),
            (lambda: 0 < r.ttl("plain:a") <= 100, True),
            (lambda: r.ttl("plain:b"), -1),
            (lambda: r.delete("plain:a", "plain:b", "plain:missing"), 2),
            (lambda: r.get("plain:a"), None),
            (lambda: r.rpush("plain:l", "a", "b", "c"), 3),
            (lambda: r.lpop("plain:l"), "a"),
            (lambda: r.lrange("plain:l", 0, -1), ["b", "c"]),
            (lambda: r.sadd("plain:set", "x", "y", "x"), 2),
            (lambda: r.smembers("plain:set"), {"x", "y"}),
            (lambda: r.set("plain:ü", "grüße ✓"), True),
            (lambda: r.get("plain:ü"), "grüße ✓"),
            (lambda: r.ping(), True),
            (lambda: r.dbsize() > 0, True),
        ]
        for number, (call, expected) in enumerate(cases):
            with self.subTest(number):
                self.assertEqual(call(), expected)
        with self.assertRaises(redis.exceptions.ResponseError):
            r.incr("plain:s")

    def test_pipeline_without_transaction(self):
        r = self.client()
        with r.pipeline(transaction=False) as pipe:
            for i in range(1000):
                pipe.set(f"pipe:{i}", i)
            pipe.incr("pipe:counter")
            pipe.incr("pipe:0:text")
            self.assertEqual(pipe.execute(), [True] * 1000 + [1, 1])
        with r.pipeline(transaction=False) as pipe:
            for i in range(0, 1000, 7):
                pipe.get(f"pipe:{i}")
            self.assertEqual(pipe.execute(), [str(i) for i in range(0, 1000, 7)])
        # A failing command is reported in its place; the others still run.
        r.set("pipe:text", "abc")
        with r.pipeline(transaction=False) as pipe:
            pipe.set("pipe:before", "1").incr("pipe:text").set("pipe:after", "2")
            before, failed, after = pipe.execute(raise_on_error=False)
        self.assertEqual((before, after), (True, True))
        self.assertIsInstance(failed, redis.exceptions.ResponseError)
        self.assertEqual(r.mget("pipe:before", "pipe:after"), ["1", "2"])

    def test_scan_iter_visits_every_key_once(self):
        r = self.client()
        names = {f"scan:{i}" for i in range(600)}
        with r.pipeline(transaction=False) as pipe:
            for name in names:
                pipe.set(name, "v")
            pipe.set("other:1", "v")
            pipe.execute()
        for count in (None, 10, 1000):
            with self.subTest(count=count):
                seen = list(r.scan_iter(match="scan:*", count=count))
                self.assertEqual(len(seen), len(set(seen)), "no key twice")
                self.assertEqual(set(seen), names)

    def test_hashes_from_dicts(self):
        r = self.client()
        profile = {"name": "Ada", "city": "Zürich", "visits": "3", "empty": ""}
        self.assertEqual(r.hset("hash:ada", mapping=profile), 4)
        self.assertEqual(r.hgetall("hash:ada"), profile)
        self.assertEqual(r.hset("hash:ada", mapping={"city": "Bern", "lang": "de"}), 1)
        self.assertEqual(r.hmget("hash:ada", ["city", "lang", "missing"]), ["Bern", "de", None])
        self.assertEqual(r.hincrby("hash:ada", "visits", 2), 5)
        self.assertEqual(r.hlen("hash:ada"), 5)
        self.assertEqual(r.hdel("hash:ada", "empty", "missing"), 1)
        self.assertEqual(sorted(r.hkeys("hash:ada")), ["city", "lang", "name", "visits"])
        self.assertTrue(r.hexists("hash:ada", "name"))
        big = {f"field{i}": str(i) for i in range(300)}
        r.hset("hash:big", mapping=big)
        self.assertEqual(dict(r.hscan_iter("hash:big", count=25)), big)
        self.assertEqual(r.hgetall("hash:missing"), {})

    def test_stream_with_a_consumer_group(self):
        r = self.client()
        self.assertTrue(r.xgroup_create("jobs", "workers", id="$", mkstream=True))
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.xgroup_create("jobs", "workers", id="$")
        self.assertIn("BUSYGROUP", str(caught.exception))
        ids = [r.xadd("jobs", {"job": str(i), "kind": "resize"}) for i in range(10)]
        self.assertEqual(r.xlen("jobs"), 10)

        first = r.xreadgroup("workers", "alice", {"jobs": ">"}, count=4)
        second = r.xreadgroup("workers", "bob", {"jobs": ">"})
        self.assertEqual([entry_id for entry_id, _ in first[0][1]], ids[:4])
        self.assertEqual([entry_id for entry_id, _ in second[0][1]], ids[4:])
        self.assertEqual(first[0][1][0][1], {"job": "0", "kind": "resize"})
        self.assertEqual(r.xreadgroup("workers", "carol", {"jobs": ">"}), [])

        summary = r.xpending("jobs", "workers")
        self.assertEqual((summary["pending"], summary["min"], summary["max"]), (10, ids[0], ids[-1]))
        self.assertEqual(sorted((c["name"], c["pending"]) for c in summary["consumers"]), [("alice", 4), ("bob", 6)])

        self.assertEqual(r.xack("jobs", "workers", *ids[:4], "0-1"), 4)
        pending = r.xpending_range("jobs", "workers", min="-", max="+", count=100)
        self.assertEqual([p["message_id"] for p in pending], ids[4:])
        self.assertTrue(all(p["consumer"] == "bob" for p in pending))
        # Reading from 0 gives a consumer back what it holds unacknowledged.
        again = r.xreadgroup("workers", "bob", {"jobs": "0"}, count=2)
        self.assertEqual([entry_id for entry_id, _ in again[0][1]], ids[4:6])
        self.assertEqual(r.xack("jobs", "workers", *ids[4:]), 6)
        self.assertEqual(r.xpending("jobs", "workers")["pending"], 0)

    def test_pool_shared_by_20_threads(self):
        pool = redis.BlockingConnectionPool(port=self.server.port, password=SECRET, max_connections=20, timeout=20,
                                             decode_responses=True)
        self.addCleanup(pool.disconnect)
        r = redis.Redis(connection_pool=pool)
        rounds = 30  # each write is a durable commit: keep the test short

        def work(worker):
            own = redis.Redis(connection_pool=pool)
            misread = []
            for i in range(rounds):
                own.incr("pool:counter")
                own.set(f"pool:{worker}:{i}", f"{worker}-{i}")
                if own.get(f"pool:{worker}:{i}") != f"{worker}-{i}":
                    misread.append((worker, i))
            own.hset(f"pool:hash:{worker}", mapping={str(i): str(i * i) for i in range(rounds)})
            return misread

        self.assertEqual(sum(in_parallel(work, range(20), timeout=120), []), [])
        self.assertEqual(r.get("pool:counter"), str(20 * rounds))
        for worker in range(20):
            self.assertEqual(r.hlen(f"pool:hash:{worker}"), rounds)
        self.assertLessEqual(len(pool._connections), 20)

    def test_quit_closes_the_connection(self):
        connection = self.client().connection_pool.get_connection("QUIT")
        self.addCleanup(connection.disconnect)
        connection.send_command("QUIT")
        self.assertEqual(connection.read_response(), "OK")
        connection._sock.settimeout(5)
        self.assertEqual(connection._sock.recv(1), b"", "the server ended the connection")


if __name__ == "__main__":
    unittest.main()
