"""I/O faults through the server: the fault shim (faults.py) makes the
writes, syncs or resizes of one database file (or vector index) fail with
EIO or ENOSPC while the server runs. A write that needs the failing file is
answered with an error, never OK; the server stays up and serves the other
databases; once the fault is lifted the database works again, and after a
kill -9 and a restart every write acknowledged as durable is there: in DB0
every acknowledged write, in a created database every write acknowledged
before a settling write (below) that came before the fault or after it was
lifted."""

import threading
import time
import unittest

import redis

from faults import Faults
from harness import Server, base_env
from toolkit import Background, connect, kill, lost_writes

# More than the durability window: a write after such a pause is durable.
PAUSE = 0.15


class Log:
    """Every write one client tried: key -> (value, "ok" | "error", time)."""

    def __init__(self, client):
        self.client = client
        self.writes = {}

    def set(self, key, value):
        try:
            self.client.set(key, value)
            self.writes[key] = (value, "ok", time.monotonic())
            return True
        except redis.ResponseError as error:
            self.writes[key] = (value, "error: %s" % error, time.monotonic())
            return False

    def settle(self):
        """A write after a pause: it is chosen durable, unless the durable
        commit that follows every non-durable one came first; either way
        every write acknowledged before it is durable once it is answered.
        Returns the time it was sent."""
        time.sleep(PAUSE)
        sent = time.monotonic()
        assert self.set("settle-%f" % sent, "1"), "the settling write failed"
        return sent

    def acked(self, required=lambda at: True):
        return {k: v for k, (v, outcome, at) in self.writes.items() if outcome == "ok" and required(at)}


class Writers:
    """Eight connections to one database, each writing its own keys one
    after another while resumed; stopped when the block ends."""

    def __init__(self, server, number):
        self.logs = [Log(connect(server, number)) for _ in range(8)]
        self.running = threading.Event()
        self.stopped = threading.Event()
        self.idle = [threading.Event() for _ in self.logs]
        self.threads = [Background(self.write, n) for n in range(len(self.logs))]

    def write(self, n):
        i = 0
        while not self.stopped.is_set():
            if not self.running.is_set():
                self.idle[n].set()
                self.running.wait(0.05)
                continue
            self.idle[n].clear()
            self.logs[n].set("w%d:%d" % (n, i), str(i))
            i += 1
        self.idle[n].set()

    def resume(self):
        self.running.set()

    def pause(self):
        """Returns once no write is in flight."""
        self.running.clear()
        for idle in self.idle:
            idle.clear()
        for idle in self.idle:
            idle.wait()

    def acked(self, required):
        return {k: v for log in self.logs for k, v in log.acked(required).items()}

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        for thread in self.threads:
            thread.finish()


class IoFaults(unittest.TestCase):
    def start_with_faults(self):
        """A fresh server with the shim preloaded and no fault planned."""
        self.server = Server()
        self.faults = Faults(self.server.dir.name)
        self.server.env = self.faults.env()
        self.server.start()
        self.addCleanup(self.server.close)
        self.addCleanup(self.server.stop)
        self.admin = connect(self.server)

    def restart_after_kill(self):
        kill(self.server)
        self.server.env = base_env()
        self.server.start()

    def assert_present(self, number, expected):
        self.assertEqual(lost_writes(connect(self.server, number), expected), [],
                         "acknowledged writes lost in database %d" % number)

    def assert_serving(self, others, tag):
        """Writes and reads in the other databases go on."""
        self.assertTrue(self.admin.ping())
        for log in others:
            self.assertTrue(log.set(tag, tag), log.writes[tag])
            self.assertEqual(log.client.get(tag), tag)

    def test_a_failing_data_database_answers_errors_and_the_rest_goes_on(self):
        for error, ops in (("EIO", "write"), ("EIO", "sync"), ("ENOSPC", "write"), ("ENOSPC", "all")):
            with self.subTest(error=error, ops=ops):
                self.start_with_faults()
                self.fail_one_data_database(error, ops)

    def fail_one_data_database(self, error, ops):
        failing = self.admin.execute_command("DATABASE.CREATE", "failing key")
        other = self.admin.execute_command("DATABASE.CREATE", "other key")
        a = Log(connect(self.server, failing))
        b, db0 = Log(connect(self.server, other)), Log(connect(self.server))
        for i in range(30):
            self.assertTrue(a.set("before%d" % i, str(i)))
        settled = a.settle()
        self.faults.set("%s 0 %s /db%d.zelk" % (error, ops, failing))
        for i in range(4):
            time.sleep(PAUSE)
            self.assertFalse(a.set("during%d" % i, str(i)), "a durable write to a failing file was answered OK")
            self.assert_serving([b, db0], "%s-%s-%d" % (error, ops, i))
        self.assertTrue(any(line.endswith(error) for line in self.faults.injected()), self.faults.injected())
        try:
            a.client.get("before0")  # an error reply or the value; never a crash
        except redis.ResponseError:
            pass
        self.faults.set("off")
        lifted = time.monotonic()
        for i in range(30):
            self.assertTrue(a.set("after%d" % i, str(i)), a.writes["after%d" % i])
        self.assertEqual(a.client.get("before0"), "0")
        ended, b_ended = a.settle(), b.settle()
        self.restart_after_kill()
        self.assert_present(failing, a.acked(lambda at: at < settled or lifted < at < ended))
        self.assert_present(other, b.acked(lambda at: at < b_ended))
        self.assert_present(0, db0.acked())

    def test_after_a_failed_commit_a_write_is_answered_ok_only_once_durable(self):
        """A full disk that comes and goes: once a commit failed, the next
        write is committed durably before it is answered OK, so it is kept
        though the next commit fails again; reads of acknowledged keys
        are answered while writes fail; once space returns writes go on
        without a restart, and nothing answered OK is lost, also after a
        kill."""
        self.start_with_faults()
        number = self.admin.execute_command("DATABASE.CREATE", "full disk key")
        log = Log(connect(self.server, number))
        for i in range(20):
            self.assertTrue(log.set("before%d" % i, str(i)))
        settled = log.settle()
        kept = {}
        for round in range(6):
            self.faults.set("ENOSPC 0 all /db%d.zelk" % number)
            time.sleep(PAUSE)  # so that the write is durable
            self.assertFalse(log.set("refused%d" % round, "x"), "a write to a full file was answered OK")
            self.assertIn("No space left on device", log.writes["refused%d" % round][1])
            self.assertEqual(log.client.get("before0"), "0")
            for key, value in kept.items():
                self.assertEqual(log.client.get(key), value)
            self.faults.set("off")
            key = "kept%d" % round
            self.assertTrue(log.set(key, str(round)), log.writes[key])
            kept[key] = str(round)
        self.faults.set("ENOSPC 0 all /db%d.zelk" % number)
        time.sleep(PAUSE)
        self.assertFalse(log.set("refused", "x"))
        self.faults.set("off")
        lifted = time.monotonic()
        self.assertTrue(log.set("after", "1"), log.writes["after"])
        self.assert_present(number, kept)
        log.settle()
        self.restart_after_kill()
        self.assert_present(number, kept)
        self.assert_present(number, log.acked(lambda at: at < settled or at > lifted))

    def test_a_failing_db0_still_serves_reads_and_opens_databases(self):
        """While DB0 refuses writes, its records are still read: a database
        not open yet opens from its record, and DB0's keys are answered."""
        self.start_with_faults()
        number = self.admin.execute_command("DATABASE.CREATE", "closed key")
        data = Log(connect(self.server, number))
        self.assertTrue(data.set("k", "v"))
        data.settle()
        self.assertTrue(self.admin.set("db0-key", "1"))
        kill(self.server)
        self.server.start()
        admin = connect(self.server)
        self.faults.set("ENOSPC 0 all /db0.zelk")
        with self.assertRaises(redis.ResponseError) as refused:
            admin.set("refused", "1")
        self.assertIn("No space left on device", str(refused.exception))
        self.assertEqual(admin.get("db0-key"), "1")
        self.assertEqual(connect(self.server, number).get("k"), "v")
        self.faults.set("off")
        self.assertTrue(admin.set("after", "1"))
        self.restart_after_kill()
        self.assertEqual(connect(self.server).get("after"), "1")

    def test_a_file_that_cannot_grow_refuses_big_writes_and_keeps_serving_reads(self):
        """A full disk as a file system shows it: the file cannot grow. Big
        writes, each durable, fill the room the file has; then one fails."""
        self.start_with_faults()
        number = self.admin.execute_command("DATABASE.CREATE", "full key")
        log = Log(connect(self.server, number))
        for i in range(20):
            self.assertTrue(log.set("small%d" % i, str(i)))
        self.faults.set("ENOSPC 0 resize /db%d.zelk" % number)
        for i in range(30):
            time.sleep(PAUSE)
            if not log.set("big%d" % i, "x" * 300000):
                break
        else:
            self.fail("the file grew by 9 MB without a resize")
        self.assertIn("No space left on device", log.writes["big%d" % i][1])
        for i in range(5):
            self.assertEqual(log.client.get("small%d" % i), str(i))
        self.faults.set("off")
        self.assertTrue(log.set("big", "x" * 300000), log.writes["big"])
        ended = log.settle()
        self.restart_after_kill()
        self.assert_present(number, log.acked(lambda at: at < ended))

    def test_a_fault_in_a_burst_of_writes_loses_only_writes_of_its_window(self):
        """Writes in a burst are committed non-durably between durable
        commits, which alone reach the file; the fault lands on the nth
        file call after it is set, and is lifted 0.4 s after it landed."""
        for after in (0, 2, 17):
            with self.subTest(after=after):
                self.start_with_faults()
                number = self.admin.execute_command("DATABASE.CREATE", "burst key")
                log = Log(connect(self.server, number))
                start, settled, landed, lifted, i = time.monotonic(), None, None, None, 0
                while lifted is None or time.monotonic() - lifted < 0.4:
                    now = time.monotonic()
                    if settled is None and now - start > 0.4:
                        settled = log.settle()
                        self.faults.set("EIO %d all /db%d.zelk" % (after, number))
                    if settled is not None and landed is None and i % 10 == 0 and self.faults.injected():
                        landed = now
                    if lifted is None and (landed is not None and now - landed > 0.4 or now - start > 10):
                        self.faults.set("off")
                        lifted = time.monotonic()
                    log.set("k%d" % i, str(i))
                    i += 1
                self.assertTrue(self.faults.injected())
                self.assertLess(len(log.acked()), len(log.writes), "no write was answered with an error")
                ended = log.settle()
                self.restart_after_kill()
                self.assert_present(number, log.acked(lambda at: at < settled or lifted < at < ended))

    def test_start_up_on_a_failing_db0_fails_cleanly_and_the_next_start_works(self):
        self.server = Server(wait=False)
        self.faults = Faults(self.server.dir.name)
        self.addCleanup(self.server.close)
        self.addCleanup(self.server.stop)
        for plan in ("EIO 0", "ENOSPC 3", "EIO 1 sync"):
            with self.subTest(plan=plan):
                self.faults.set(plan)
                self.server.env = self.faults.env()
                self.server.start()
                self.assertEqual(self.server.wait_exit(20), 1)
                self.assertIn("Failed to initialize server: ", self.server.errors())
        self.faults.set("off")
        self.server.start()
        self.server.wait_until_listening()
        self.assertTrue(connect(self.server).set("k", "v"))

    def test_compact_that_meets_a_fault_keeps_every_key(self):
        """COMPACT writes a copy and renames it over the file; a fault on
        either is answered with an error and the keys stay."""
        self.start_with_faults()
        number = self.admin.execute_command("DATABASE.CREATE", "compact key")
        log = Log(connect(self.server, number))
        for i in range(200):
            log.set("c%d" % i, "x" * 500)
        deleted = ["c%d" % i for i in range(0, 200, 2)]
        self.assertEqual(log.client.delete(*deleted), len(deleted))
        for key in deleted:
            del log.writes[key]
        for suffix in ("compact.tmp", "/db%d.zelk" % number):
            with self.subTest(suffix=suffix):
                self.faults.set("EIO 0 all %s" % suffix)
                with self.assertRaises(redis.ResponseError):
                    log.client.execute_command("COMPACT")
                self.faults.set("off")
                self.assert_present(number, log.acked())
        self.assertTrue(log.client.execute_command("COMPACT"))
        settled = log.settle()
        self.restart_after_kill()
        self.assert_present(number, log.acked(lambda at: at < settled))
        self.assertEqual(connect(self.server, number).exists(*deleted), 0)

    def test_short_writes_are_resumed(self):
        """Every write to a database file writes half of what it was asked
        to: no error, and every value reads back whole, also after a kill."""
        self.start_with_faults()
        number = self.admin.execute_command("DATABASE.CREATE", "short key")
        data, db0 = Log(connect(self.server, number)), Log(self.admin)
        self.faults.set("SHORT 0 write")
        for i in range(120):
            log = db0 if i % 7 == 0 else data
            value = ("%d:" % i) * (1 + (i * 7919) % 20000)
            self.assertTrue(log.set("s%d" % i, value), log.writes["s%d" % i])
        self.assertTrue(self.faults.injected())
        self.assert_present(number, data.acked())
        self.assert_present(0, db0.acked())
        settled = data.settle()
        self.restart_after_kill()
        self.assert_present(number, data.acked(lambda at: at < settled))
        self.assert_present(0, db0.acked())

    def test_failing_db0_answers_errors_and_open_databases_go_on(self):
        self.start_with_faults()
        number = self.admin.execute_command("DATABASE.CREATE", "open key")
        data = Log(connect(self.server, number))
        db0 = Log(connect(self.server))
        self.assertTrue(db0.set("before", "1"))
        self.faults.set("ENOSPC 0 all /db0.zelk")
        self.assertFalse(db0.set("during", "1"), "a write to a full DB0 was answered OK")
        with self.assertRaises(redis.ResponseError):
            self.admin.execute_command("DATABASE.CREATE", "refused key")
        self.assert_serving([data], "while-db0-fails")
        self.faults.set("off")
        self.assertTrue(db0.set("after", "1"), db0.writes["after"])
        created = self.admin.execute_command("DATABASE.CREATE", "later key")
        later = Log(connect(self.server, created))
        self.assertTrue(later.set("k", "v"))
        ends = [later.settle(), data.settle()]
        self.restart_after_kill()
        self.assert_present(0, db0.acked())
        self.assert_present(number, data.acked(lambda at: at < ends[1]))
        self.assert_present(created, later.acked(lambda at: at < ends[0]))

    def test_a_failing_vector_index_answers_errors_and_recovers(self):
        self.start_with_faults()
        c = connect(self.server, self.admin.execute_command("DATABASE.CREATE", "vector key"))
        vector = lambda *args: c.execute_command(*args)
        self.assertEqual(vector("VECTOR.CREATE", "items", "3"), "OK")
        self.assertEqual(vector("VADD", "items", "1", "[0, 0, 1]"), "OK")
        self.faults.set("EIO 0 all .mdb")
        for i in (2, 3):
            with self.assertRaises(redis.ResponseError):
                vector("VADD", "items", str(i), "[0, 1, 0]")
        self.assertTrue(c.set("k", "v"))
        self.faults.set("off")
        self.assertEqual(vector("VADD", "items", "4", "[1, 0, 0]"), "OK")
        self.assertEqual(vector("VBUILD", "items"), "OK")
        self.assertEqual([hit[0] for hit in vector("VSEARCH", "items", "[1, 0, 0]", "5")], [4, 1])

    def test_faults_after_n_calls_lose_no_acknowledged_write(self):
        """DB0 answers after a durable commit, so the fault lands at every
        step of a commit in turn, and then at every step of the repair that
        the reopen after it runs: each OK must survive the kill."""
        self.start_with_faults()
        db0 = Log(connect(self.server))
        n = 0

        def write():
            nonlocal n
            n += 1
            return db0.set("k%d" % n, str(n))

        for ops in ("write", "sync", "all"):
            for after in range(8):
                for repair_after in (None, 0, 1, 2, 4, 7):
                    self.faults.set("EIO %d %s /db0.zelk" % (after, ops))
                    if all(write() for _ in range(after + 3)):
                        self.fail("no write failed with %s failing after %d calls" % (ops, after))
                    if repair_after is not None:
                        self.faults.set("EIO %d all /db0.zelk" % repair_after)
                        write()
                    self.faults.set("off")
                    self.assertTrue(write(), db0.writes["k%d" % n])
        self.restart_after_kill()
        self.assert_present(0, db0.acked())

    def test_concurrent_writers_in_db0_lose_no_acknowledged_write(self):
        """Writes of many connections may share a commit; when it fails,
        none of them is answered OK."""
        self.start_with_faults()
        with Writers(self.server, 0) as writers:
            writers.resume()
            for after in (0, 3, 10):
                time.sleep(0.3)
                self.faults.set("EIO %d all /db0.zelk" % after)
                time.sleep(0.3)
                self.faults.set("off")
            time.sleep(0.3)
        for log in writers.logs:
            self.assertLess(len(log.acked()), len(log.writes), "no write was answered with an error")
            self.assertTrue(log.set("last", "1"), log.writes["last"])
        self.restart_after_kill()
        self.assert_present(0, writers.acked(lambda at: True))

    def test_concurrent_writers_in_a_data_database_lose_nothing_settled(self):
        """Before each fault and at the end the writers pause for a settling
        write; what they were answered OK before it, and since the last
        fault was lifted, survives the kill."""
        self.start_with_faults()
        number = self.admin.execute_command("DATABASE.CREATE", "concurrent key")
        settler = Log(connect(self.server, number))
        windows, lifted = [], 0.0
        with Writers(self.server, number) as writers:
            for after in (0, 3, 10, 30):
                writers.resume()
                time.sleep(0.3)
                writers.pause()
                windows.append((lifted, settler.settle()))
                self.faults.set("EIO %d all /db%d.zelk" % (after, number))
                writers.resume()
                time.sleep(0.3)
                self.faults.set("off")
                lifted = time.monotonic()
                time.sleep(0.3)
            writers.pause()
            windows.append((lifted, settler.settle()))
        self.assertTrue(all(len(log.acked()) < len(log.writes) for log in writers.logs))
        self.restart_after_kill()
        self.assert_present(number, writers.acked(lambda at: any(a < at < b for a, b in windows)))

    def test_a_kill_while_the_fault_lasts_loses_no_acknowledged_write(self):
        """The file a half-written commit left is repaired at the next start."""
        self.start_with_faults()
        acked = {}
        for after in (0, 2, 4, 6, 9):
            db0 = Log(connect(self.server))
            self.faults.set("EIO %d all /db0.zelk" % after)
            for i in range(after + 3):
                db0.set("a%d:%d" % (after, i), str(i))
            acked.update(db0.acked())
            self.faults.set("off")
            self.restart_after_kill()
            self.assert_present(0, acked)
            kill(self.server)
            self.server.env = self.faults.env()
            self.server.start()
        self.assertTrue(acked)


if __name__ == "__main__":
    unittest.main()
