"""./run.sh, the newcomer's first command, with a temporary HOME: the first
start makes a master key and admin secret and keeps them in a private file
outside the data directory; later starts reuse them; given secrets override
them. NUVRAKV_BINARY points run.sh at the built binary, so nothing is built."""

import os
import re
import stat
import subprocess
import tempfile
import unittest

import redis

from harness import BINARY, Server, base_env, free_port

RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "run.sh")
LOGIN_LINE = re.compile(r"^Log in as the administrator with: redis-cli -p (\d+) -a (\S+)$", re.M)


class RunScript(unittest.TestCase):
    def setUp(self):
        home = tempfile.TemporaryDirectory(prefix="nuv-home-")
        self.addCleanup(home.cleanup)
        self.home = home.name
        self.credentials = os.path.join(self.home, ".config", "nuvrakv", "credentials")

    def env(self, **overrides):
        return base_env(HOME=self.home, XDG_CONFIG_HOME=None, NUVRAKV_BINARY=BINARY, **overrides)

    def start(self, *args, socket_path=None, **env):
        port = free_port()
        server = Server(extra_args=("-p", str(port), *args), env=self.env(**env), port=port,
                        socket_path=socket_path or os.path.join(self.home, ".nuvrakv", "redis.sock"),
                        with_defaults=False, program=RUN_SH)
        server.start()
        self.addCleanup(server.close)
        self.addCleanup(server.stop)
        return server

    def login_secret(self, server):
        found = LOGIN_LINE.search(server.output())
        self.assertIsNotNone(found, server.output())
        self.assertEqual(int(found.group(1)), server.port)
        return found.group(2)

    def logs_in(self, server, secret):
        with redis.Redis(port=server.port, password=secret) as client:
            try:
                return client.ping()
            except redis.exceptions.ResponseError:
                return False

    def read_credentials(self):
        with open(self.credentials) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f)

    def test_first_start_makes_credentials_and_later_starts_reuse_them(self):
        server = self.start()
        secret = self.login_secret(server)
        kept = self.read_credentials()
        self.assertEqual(kept["admin_secret"], secret)
        self.assertRegex(kept["encryption_key"], r"^[0-9a-f]{64}$")
        self.assertRegex(secret, r"^[0-9a-f]{48}$")
        self.assertEqual(stat.S_IMODE(os.stat(self.credentials).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.credentials)).st_mode), 0o700)
        self.assertTrue(os.path.exists(os.path.join(self.home, ".nuvrakv", "db0.zelk")), "default data directory")
        with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
            command_line = f.read().decode()
        for value in kept.values():
            self.assertNotIn(value, command_line, "secrets stay off the command line, which all users can read")
        with redis.Redis(port=server.port, password=secret, decode_responses=True) as client:
            self.assertTrue(client.set("kept", "across starts"))
        server.stop()

        # The same key opens the same DB0; the same secret logs in.
        again = self.start()
        self.assertEqual(self.login_secret(again), secret)
        self.assertEqual(self.read_credentials(), kept)
        with redis.Redis(port=again.port, password=secret, decode_responses=True) as client:
            self.assertEqual(client.get("kept"), "across starts")

    def test_given_secrets_override_the_kept_ones(self):
        given_secret = "given-admin-secret"
        cases = [
            ("secret argument", ("--admin-secret", given_secret), {}),
            ("secret variable", (), {"NUVRAKV_ADMIN_SECRET": given_secret}),
            ("public key argument", ("--admin-pubkey", "ab" * 32), {}),
        ]
        for number, (name, args, env) in enumerate(cases):
            with self.subTest(name):
                data_dir = os.path.join(self.home, f"data-{number}")
                server = self.start("-d", data_dir, "-s", os.path.join(data_dir, "s.sock"), *args,
                                    socket_path=os.path.join(data_dir, "s.sock"), **env)
                self.assertIsNone(LOGIN_LINE.search(server.output()), "no kept secret to print")
                kept = self.read_credentials()
                self.assertFalse(self.logs_in(server, kept["admin_secret"]))
                if name != "public key argument":
                    self.assertTrue(self.logs_in(server, given_secret))
                server.stop()

    def test_given_key_makes_the_database_it_opens(self):
        for name, args, env in [("argument", ("--encryption-key", "given-key"), {}),
                                ("variable", (), {"NUVRAKV_ENCRYPTION_KEY": "given-key"})]:
            with self.subTest(name):
                data_dir = os.path.join(self.home, f"data-{name}")
                socket_path = os.path.join(data_dir, "s.sock")
                server = self.start("-d", data_dir, "-s", socket_path, *args, socket_path=socket_path, **env)
                secret = self.login_secret(server)
                self.assertTrue(self.logs_in(server, secret))
                server.stop()
                # The DB0 it made opens under the given key, so the kept one was not used.
                port = free_port()
                with Server(extra_args=("--encryption-key", "given-key", "--admin-secret", secret, "-d", data_dir,
                                        "-s", socket_path, "-p", str(port)),
                            port=port, socket_path=socket_path, with_defaults=False) as direct:
                    self.assertTrue(self.logs_in(direct, secret))

    def test_given_key_and_secret_leave_no_credentials_file(self):
        server = self.start(NUVRAKV_ENCRYPTION_KEY="given-key", NUVRAKV_ADMIN_SECRET="given-admin-secret")
        self.assertTrue(self.logs_in(server, "given-admin-secret"))
        self.assertFalse(os.path.exists(self.credentials))

    def run_script(self, *args):
        done = subprocess.run([RUN_SH, *args], env=self.env(), capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout + done.stderr

    def test_help_makes_no_credentials(self):
        code, output = self.run_script("--help")
        self.assertEqual(code, 0, output)
        self.assertIn("--encryption-key", output)
        self.assertFalse(os.path.exists(self.credentials))

    def test_damaged_credentials_file_is_never_replaced(self):
        os.makedirs(os.path.dirname(self.credentials), mode=0o700)
        for content in ["encryption_key=abc\n", "admin_secret=some-secret\n", ""]:
            with self.subTest(content=content):
                with open(self.credentials, "w") as f:
                    f.write(content)
                code, output = self.run_script("-p", str(free_port()))
                self.assertEqual(code, 1, output)
                self.assertIn(self.credentials, output)
                with open(self.credentials) as f:
                    self.assertEqual(f.read(), content)


if __name__ == "__main__":
    unittest.main()
