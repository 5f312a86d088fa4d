"""The administration flow end to end: databases, users by secret and by
key, rights granted, narrowed, revoked and deleted, public databases, and the
refusal of every command a session lacks the right for."""

import unittest

from differential import AdminServerTest, Error, ExactClient
from signer import Signer

NOAUTH = Error("NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.")
SERVER_ADMIN_ONLY = ["ADMIN.ADD", "ADMIN.LIST", "ADMIN.REMOVE", "USER.CREATE", "USER.CREATESECRET", "USER.DELETE",
                     "DATABASE.CREATE", "DATABASE.PUBLIC", "DATABASE.STATUS"]


def refused_for_rights(reply):
    return isinstance(reply, Error) and ("permission" in reply or reply.startswith("NOAUTH"))


class Administration(AdminServerTest):
    def setUp(self):
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()

    def client(self):
        client = ExactClient(self.server.port)
        self.clients.append(client)
        return client

    def new_database(self):
        number = self.admin("DATABASE.CREATE", "key-" + self.id())
        self.assertIsInstance(number, int)
        return number

    def user_by_secret(self, name):
        self.assertEqual(self.admin("USER.CREATESECRET", name, name + "-secret"), "OK")
        return name + "-secret"

    def logged_in(self, secret):
        client = self.client()
        self.assertEqual(client("SAUTH", secret), "OK")
        return client

    def test_anonymous_sessions_get_the_login_gate(self):
        c = self.client()
        for name in SERVER_ADMIN_ONLY + ["USER.GRANT", "USER.REVOKE", "GET", "SET"]:
            with self.subTest(name=name):
                self.assertEqual(c(name, "1", "x", "read"), NOAUTH)

    def test_users_are_refused_the_server_administrator_commands(self):
        db = self.new_database()
        secret = self.user_by_secret("refused")
        self.assertEqual(self.admin("USER.GRANT", db, "refused", "admin"), "OK")
        c = self.logged_in(secret)
        for name in SERVER_ADMIN_ONLY:
            with self.subTest(name=name):
                self.assertEqual(c(name, "1", "on"), Error(f"ERR only server admin can use {name}"))
        self.assertEqual(c("SHUTDOWN"), Error("ERR only server admin can use SHUTDOWN"))

    def test_rights_by_secret(self):
        db = self.new_database()
        other = self.new_database()
        secret = self.user_by_secret("reader")
        # No right at all: the session stays on database 0, which it may not use.
        c = self.logged_in(secret)
        self.assertEqual(c("GET", "ping"), Error("ERR no permission to access database 0"))
        self.assertEqual(c("USER.GRANT", db, "reader", "read"),
                         Error("ERR no permission to grant on this database"))

        self.assertEqual(self.admin("USER.GRANT", db, "reader", "read"), "OK")
        # Rights reach a session at its next login.
        self.assertEqual(c("GET", "ping"), Error("ERR no permission to access database 0"))
        c = self.logged_in(secret)
        self.assertFalse(refused_for_rights(c("GET", "ping")))
        for name in ("SET", "DEL", "FLUSHDB", "VSEARCH", "VECTOR.GET"):
            with self.subTest(name=name):
                self.assertEqual(c(name, "k", "v"), Error(f"ERR no permission to execute '{name}'"))
        self.assertEqual(c("USER.GRANT", db, "reader", "write"),
                         Error("ERR no permission to grant on this database"))
        self.assertEqual(c("USER.REVOKE", db, "reader"), Error("ERR no permission to revoke on this database"))

        self.assertEqual(self.admin("USER.GRANT", db, "reader", "WRITE"), "OK")
        c = self.logged_in(secret)
        self.assertFalse(refused_for_rights(c("SET", "k", "v")))
        self.assertEqual(c("USER.GRANT", other, "reader", "read"),
                         Error("ERR no permission to grant on this database"))
        status = self.admin("DATABASE.STATUS", db)
        self.assertEqual(status[status.index("users") + 1], 1)

        self.assertEqual(self.admin("USER.REVOKE", db, "reader"), "OK")
        self.assertEqual(self.admin("USER.REVOKE", db, "reader"),
                         Error("ERR user has no access to this database"))
        c = self.logged_in(secret)
        self.assertEqual(c("GET", "ping"), Error("ERR no permission to access database 0"))

    def test_database_administrators_manage_their_own_database(self):
        db = self.new_database()
        other = self.new_database()
        boss = self.user_by_secret("boss")
        self.user_by_secret("worker")
        key_user = Signer()
        self.assertEqual(self.admin("USER.CREATE", key_user.pubkey), "OK")
        self.assertEqual(self.admin("USER.GRANT", db, "boss", "admin"), "OK")
        c = self.logged_in(boss)
        self.assertEqual(c("USER.GRANT", db, "worker", "write"), "OK")
        self.assertEqual(c("USER.GRANT", db, key_user.pubkey, "read"), "OK")
        # The upper-case form is the same key.
        self.assertEqual(c("USER.GRANT", db, key_user.pubkey.upper(), "read"), "OK")
        self.assertEqual(c("USER.GRANT", db, "nobody", "read"),
                         Error("ERR user does not exist. Use USER.CREATESECRET first."))
        self.assertEqual(c("USER.GRANT", db, "worker", "owner"),
                         Error("ERR invalid permission (use read, write, or admin)"))
        self.assertEqual(c("USER.GRANT", other, "worker", "read"),
                         Error("ERR no permission to grant on this database"))
        self.assertEqual(c("USER.REVOKE", db, "worker"), "OK")
        self.assertEqual(c("USER.GRANT", "x", "worker", "read"), Error("ERR invalid database number"))

        # The key user logs in by token with the right it was given.
        kc = self.client()
        self.assertEqual(key_user.log_in(kc), "OK")
        self.assertFalse(refused_for_rights(kc("GET", "ping")))
        self.assertEqual(kc("SET", "k", "v"), Error("ERR no permission to execute 'SET'"))

        # USER.DELETE takes the key's rights away everywhere.
        self.assertEqual(self.admin("USER.DELETE", key_user.pubkey), "OK")
        kc = self.client()
        self.assertEqual(key_user.log_in(kc), Error("ERR user not found"))
        self.assertTrue(self.server.wait_for_output(f"Deleted user: {key_user.pubkey[:16]}"))

    def test_database_records_and_status(self):
        db = self.new_database()
        self.assertEqual(self.admin("DATABASE.CREATE"),
                         Error("ERR wrong number of arguments for 'DATABASE.CREATE' command"))
        status = self.admin("DATABASE.STATUS", db)
        self.assertEqual(status[0::2], ["db_number", "status", "public_read", "created_at", "users", "encryption_key"])
        self.assertEqual(status[1], db)
        self.assertEqual(status[3], "active")
        self.assertNotIn("key-", status[11])
        rows = self.admin("DATABASE.STATUS", "ALL")
        self.assertIn(db, [row[1] for row in rows])
        self.assertEqual(self.admin("DATABASE.STATUS", "9999"), Error("ERR database 9999 not found"))
        self.assertEqual(self.admin("DATABASE.PUBLIC", "9999", "on"), Error("ERR database 9999 does not exist"))
        self.assertEqual(self.admin("DATABASE.PUBLIC", "0", "maybe"),
                         Error("ERR cannot make database 0 public (admin database)"))
        self.assertEqual(self.admin("DATABASE.PUBLIC", db, "maybe"),
                         Error("ERR invalid value, use 'on' or 'off'"))
        self.assertTrue(self.server.wait_for_output(f"Created database {db}"))
        self.assertNotIn("key-" + self.id(), self.server.output())

    def test_public_databases_serve_read_only_commands_without_login(self):
        db = self.new_database()
        anonymous = self.client()
        # A private database cannot be selected without login; a public one can.
        self.assertEqual(anonymous("SELECT", db), Error(f"ERR no permission to access database {db}"))
        self.assertEqual(self.admin("DATABASE.PUBLIC", db, "ON"), "OK")
        self.assertEqual(anonymous("SELECT", db), "OK")
        self.assertEqual(anonymous("GET", "ping"), "pong")
        self.assertEqual(anonymous("DBSIZE"), 1)
        self.assertEqual(anonymous("SET", "k", "v"), NOAUTH)
        self.assertEqual(anonymous("DATABASE.STATUS", db), NOAUTH)
        self.assertEqual(self.admin("DATABASE.PUBLIC", db, "off"), "OK")
        self.assertEqual(anonymous("GET", "ping"), NOAUTH)
        self.assertTrue(self.server.wait_for_output(f"Database {db} is now PRIVATE"))

    def test_server_administrators(self):
        second = Signer()
        self.assertEqual(self.admin("ADMIN.ADD", second.pubkey[:63]),
                         Error("ERR invalid public key format (expected 64 hex chars)"))
        # Configured by secret only: the set of key administrators is empty.
        self.assertEqual(self.admin("ADMIN.LIST"), [])
        self.assertEqual(self.admin("ADMIN.REMOVE", second.pubkey), Error("ERR cannot remove the last admin"))
        self.assertEqual(self.admin("ADMIN.ADD", second.pubkey), "OK")
        self.assertEqual(self.admin("ADMIN.ADD", second.pubkey), Error("ERR admin already exists"))
        self.assertIn(second.pubkey, self.admin("ADMIN.LIST"))
        c = self.client()
        self.assertEqual(second.log_in(c), "OK")
        self.assertIsInstance(c("DATABASE.STATUS", "all"), list)
        # The only key administrator cannot be removed; secrets do not count.
        self.assertEqual(c("ADMIN.REMOVE", second.pubkey), Error("ERR cannot remove the last admin"))


if __name__ == "__main__":
    unittest.main()
