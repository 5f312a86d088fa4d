"""The data directory's own files through the server: what an interrupted
COMPACT leaves is settled at start-up, planted symbolic links are never
followed, and the directories the server makes are the owner's alone."""

import os
import re
import shutil
import stat
import unittest

import redis

from faults import Faults
from harness import Server, base_env
from toolkit import connect, kill, start_server

KEYS = {"k%d" % i: "v%d" % i for i in range(50)}


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Leftovers(unittest.TestCase):
    """Each case stops a server with one database, arranges its directory
    as a COMPACT cut short would leave it (or worse), starts it again and
    looks at what start-up made of it."""

    def setUp(self):
        self.server = start_server()
        self.db = connect(self.server).execute_command("DATABASE.CREATE", "leftover key")
        connect(self.server, self.db).mset(KEYS)
        self.assertEqual(self.server.stop(), 0)
        self.file = self.path("db%d.zelk" % self.db)
        self.backup = self.path("db%d.backup" % self.db)
        self.copy = self.path("db%d.compact.tmp" % self.db)
        self.outside = os.path.join(self.server.dir.name, "outside")

    def tearDown(self):
        self.server.stop()
        self.server.close()

    def path(self, name):
        return os.path.join(self.server.data_dir, name)

    def restart(self):
        self.server.start()
        return connect(self.server, self.db)

    def assert_keys(self, client, keys=KEYS):
        names = sorted(keys)
        self.assertEqual(client.mget(names), [keys[n] for n in names])

    def test_a_stale_copy_is_removed(self):
        with open(self.copy, "wb") as f:
            f.write(os.urandom(8192))
        self.assert_keys(self.restart())
        self.assertFalse(os.path.lexists(self.copy))
        self.assertIn("Removed \"%s\", left by an unfinished compaction" % self.copy, self.server.output())

    def test_a_backup_of_a_sound_file_is_removed(self):
        # As a kill leaves it before the swap (the backup is a second name of
        # the file) and after it (the file is the copy, closed cleanly).
        for arrange in (lambda: os.link(self.file, self.backup), lambda: shutil.copyfile(self.file, self.backup)):
            with self.subTest(arrange=arrange):
                arrange()
                self.assert_keys(self.restart())
                self.assertEqual(self.server.stop(), 0)
                self.assertFalse(os.path.lexists(self.backup))
                self.assertIn("Removed \"%s\"" % self.backup, self.server.output())

    def test_a_backup_replaces_a_file_that_is_missing_damaged_or_needs_repair(self):
        pristine = self.outside + "-pristine"
        shutil.copyfile(self.file, pristine)

        def needs_repair():
            # A write, then a kill: the file opens only with repair, so the
            # backup (taken before the write) takes its place.
            self.server.start()
            connect(self.server, self.db).set("after", "backup")
            kill(self.server)

        def damaged():
            with open(self.file, "r+b") as f:
                f.write(b"not a database file")

        for arrange, why in ((lambda: os.remove(self.file), "the database file was missing"),
                             (damaged, "I/O error: invalid data"),
                             (needs_repair, "Database needs repair")):
            with self.subTest(why=why):
                arrange()
                shutil.copyfile(pristine, self.backup)
                client = self.restart()
                self.assert_keys(client)
                self.assertIsNone(client.get("after"))
                self.assertFalse(os.path.lexists(self.backup))
                self.assertRegex(self.server.output(), "Restored \"%s\" from \"%s\": [^\n]*%s"
                                 % (re.escape(self.file), re.escape(self.backup), re.escape(why)))
                self.assertEqual(self.server.stop(), 0)

    def test_links_are_left_alone_and_not_followed(self):
        with open(self.outside, "wb") as f:
            f.write(b"outside")
        for leftover in (self.copy, self.backup):
            with self.subTest(leftover=leftover):
                os.symlink(self.outside, leftover)
                self.assert_keys(self.restart())
                self.assertEqual(self.server.stop(), 0)
                self.assertTrue(os.path.islink(leftover))
                with open(self.outside, "rb") as f:
                    self.assertEqual(f.read(), b"outside")
                self.assertIn("Left \"%s\" alone: it is a symbolic link" % leftover, self.server.output())
                os.remove(leftover)

    def test_a_compact_that_fails_for_space_leaves_no_copy(self):
        faults = Faults(self.server.dir.name)
        self.server.env = faults.env()
        client = self.restart()
        faults.set("ENOSPC 0 write compact.tmp")
        with self.assertRaises(redis.ResponseError):
            client.execute_command("COMPACT")
        faults.set("off")
        self.assertFalse(os.path.lexists(self.copy))
        self.assert_keys(client)


class PlantedLinks(unittest.TestCase):
    def setUp(self):
        self.server = start_server()
        self.admin = connect(self.server)
        self.outside = os.path.join(self.server.dir.name, "outside")

    def tearDown(self):
        self.server.stop()
        self.server.close()

    def path(self, *names):
        return os.path.join(self.server.data_dir, *names)

    def test_database_create_passes_over_a_planted_link(self):
        # Dangling, and to a file: neither target is created or written.
        with open(self.outside + "-file", "wb") as f:
            f.write(b"outside")
        os.symlink(self.outside + "-dangling", self.path("db1.zelk"))
        os.symlink(self.outside + "-file", self.path("db2.zelk"))
        self.assertEqual(self.admin.execute_command("DATABASE.CREATE", "first"), 3)
        self.assertEqual(connect(self.server, 3).get("ping"), "pong")
        self.assertFalse(os.path.lexists(self.outside + "-dangling"))
        with open(self.outside + "-file", "rb") as f:
            self.assertEqual(f.read(), b"outside")
        self.assertTrue(os.path.islink(self.path("db1.zelk")))
        self.assertIn("Database number 1 skipped: \"%s\" is a symbolic link" % self.path("db1.zelk"),
                      self.server.output())

    def test_a_database_file_replaced_by_a_link_is_refused(self):
        db = self.admin.execute_command("DATABASE.CREATE", "linked")
        connect(self.server, db).set("k", "v")
        self.assertEqual(self.server.stop(), 0)
        os.rename(self.path("db%d.zelk" % db), self.outside)
        os.symlink(self.outside, self.path("db%d.zelk" % db))
        before = os.stat(self.outside)
        self.server.start()
        client = connect(self.server)
        with self.assertRaises(redis.ResponseError) as raised:
            client.execute_command("SELECT", db)
        self.assertIn("failed to load database: ", str(raised.exception))
        self.assertIn("%s is a symbolic link, which is not followed" % self.path("db%d.zelk" % db),
                      str(raised.exception))
        after = os.stat(self.outside)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
        self.assertEqual(client.ping(), True)

    def test_index_directories_are_not_followed(self):
        db = self.admin.execute_command("DATABASE.CREATE", "vectors")
        client = connect(self.server, db)
        os.mkdir(self.outside)
        for planted, name in ((self.path("db%d" % db), "a"), (self.path("db%d" % db, "vectors"), "b"),
                              (self.path("db%d" % db, "vectors", "c"), "c")):
            with self.subTest(planted=planted):
                os.makedirs(os.path.dirname(planted), exist_ok=True)
                os.symlink(self.outside, planted)
                with self.assertRaises(redis.ResponseError) as raised:
                    client.execute_command("VECTOR.CREATE", name, "3")
                self.assertIn("symbolic links", str(raised.exception))
                self.assertEqual(os.listdir(self.outside), [])
                os.remove(planted)


class Modes(unittest.TestCase):
    def setUp(self):
        self.umask = os.umask(0o022)

    def tearDown(self):
        os.umask(self.umask)

    def test_directories_the_server_makes_are_private(self):
        with start_server() as server:
            db = connect(server).execute_command("DATABASE.CREATE", "modes")
            connect(server, db).execute_command("VECTOR.CREATE", "items", "3")
            for parts in (("db%d" % db,), ("db%d" % db, "vectors"), ("db%d" % db, "vectors", "items")):
                with self.subTest(parts=parts):
                    self.assertEqual(oct(mode_of(os.path.join(server.data_dir, *parts))), oct(0o700))
            self.assertEqual(oct(mode_of(server.data_dir)), oct(0o700))
            self.assertNotIn("has mode", server.output())

    def test_a_data_directory_open_to_others_is_warned_of(self):
        server = Server(env=base_env())
        try:
            os.makedirs(server.data_dir)
            os.chmod(server.data_dir, 0o755)
            server.start()
            self.assertIn("Data directory \"%s\" has mode 0755" % server.data_dir, server.output())
            self.assertEqual(mode_of(server.data_dir), 0o755)
        finally:
            server.stop()
            server.close()


if __name__ == "__main__":
    unittest.main()
