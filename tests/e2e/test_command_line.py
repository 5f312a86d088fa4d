"""Exit codes 0, 1 and 2 of the command line and their messages, and the
secrets taken from the environment."""

import os
import tempfile
import unittest

from harness import Server, base_env, run_binary

KEY = "ab" * 32


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="nuv-cli-")
        self.paths = ["-d", os.path.join(self.dir.name, "data"), "-s", os.path.join(self.dir.name, "s.sock")]

    def tearDown(self):
        self.dir.cleanup()

    def test_help_exits_0_on_stdout(self):
        code, out, err = run_binary(["--help"])
        self.assertEqual(code, 0)
        self.assertEqual(err, "")
        for text in ("Usage: nuvrakv [OPTIONS] --encryption-key <ENCRYPTION_KEY>", "--data-dir <DATA_DIR>",
                     "[default: ~/.nuvrakv]", "[default: 6666]", "--admin-pubkey <ADMIN_PUBKEYS>",
                     "NUVRAKV_ENCRYPTION_KEY", "NUVRAKV_ADMIN_SECRET", "-v,--verbose"):
            self.assertIn(text, out)

    def test_usage_errors_exit_2(self):
        cases = [
            [],
            ["--admin-secret", "12345678"],
            ["--encryption-key", "k", "--port", "70000"],
            ["--encryption-key", "k", "--port", "abc"],
            ["--encryption-key", "k", "-v", "--verbose"],
            ["--encryption-key", "k", "--encryption-key", "j"],
            ["--encryption-key", "k", "--version"],
            ["--encryption-key", "k", "stray"],
            ["--encryption-key"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, out, err = run_binary(args + self.paths)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn("Usage: nuvrakv [OPTIONS] --encryption-key <ENCRYPTION_KEY>", err)

    def test_validation_failures_exit_1_before_creating_anything(self):
        cases = [
            ([], "Error: at least one --admin-pubkey or --admin-secret must be provided"),
            (["--admin-pubkey", KEY[:63]], f"Error: invalid admin pubkey format: {KEY[:63]} (expected 64 hex chars)"),
            (["--admin-pubkey", "g" + KEY[1:], "--admin-secret", "short"],
             f"Error: invalid admin pubkey format: g{KEY[1:]} (expected 64 hex chars)"),
            (["--admin-secret", "1234567"], "Error: admin secret must be at least 8 characters long"),
            (["--admin-secret", ""], "Error: admin secret must be at least 8 characters long"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run_binary(["--encryption-key", "k", *args, *self.paths])
                self.assertEqual((code, out, err), (1, "", message + "\n"))
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, "data")))

    def test_an_empty_encryption_key_refuses_to_start(self):
        message = "Error: the encryption key must not be empty\n"
        for args, env in [(["--encryption-key", ""], base_env()),
                          ([], base_env(NUVRAKV_ENCRYPTION_KEY=""))]:
            with self.subTest(args=args, env=env.get("NUVRAKV_ENCRYPTION_KEY")):
                code, out, err = run_binary([*args, "--admin-secret", "12345678", *self.paths], env=env)
                self.assertEqual((code, out, err), (1, "", message))
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, "data")))

    def test_bad_worker_count_refuses_to_start(self):
        for value in ("0", "abc", "-1"):
            with self.subTest(value=value):
                code, out, err = run_binary(["--encryption-key", "k", "--admin-secret", "12345678", *self.paths],
                                            env=base_env(NUVRAKV_WORKER_THREADS=value))
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertIn("NUVRAKV_WORKER_THREADS", err)
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, "s.sock")))

    def test_secrets_from_the_environment_are_used_and_never_logged(self):
        env = base_env(NUVRAKV_ENCRYPTION_KEY="env-master-key", NUVRAKV_ADMIN_SECRET="env-admin-secret",
                       NUVRAKV_WORKER_THREADS="1")
        with _env_server(env) as server:
            self.assertEqual(server.cli("PING"), "PONG")
            self.assertIn("  Auth: Secret-based (1 secrets)", server.output())
        log = server.output() + server.errors()
        self.assertNotIn("env-master-key", log)
        self.assertNotIn("env-admin-secret", log)

    def test_admin_pubkey_in_upper_case_is_accepted(self):
        with _env_server(base_env(), ["--encryption-key", "k", "--admin-pubkey", KEY.upper()]) as server:
            self.assertIn("  Auth: Ed25519 signature-based (1 pubkeys)", server.output())
            self.assertNotIn("Secret-based", server.output())


def _env_server(env, credentials=()):
    server = Server(with_defaults=False, env=env)
    server.args = list(credentials) + ["-d", server.data_dir, "-s", server.socket_path, "-p", str(server.port)]
    return server


if __name__ == "__main__":
    unittest.main()
