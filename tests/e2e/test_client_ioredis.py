"""ioredis from npm (pinned in tests/clients/node) against the server: the
suite in suite.js must pass and its process must end after quit()."""

import os
import subprocess
import unittest

from harness import SECRET, SharedServerTest

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "node")
NODE = "/usr/bin/node"
RUN_TIMEOUT = 120


class IoredisClient(SharedServerTest):
    def test_suite_with_default_options_ends_after_quit(self):
        if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "ioredis")):
            self.fail(f"ioredis is not installed in {os.path.normpath(NODE_DIR)}: run scripts/install-deps.sh")
        env = dict(os.environ, NUVRAKV_SECRET=SECRET, DEBUG="ioredis:redis")
        try:
            done = subprocess.run([NODE, "suite.js", str(self.server.port)], cwd=NODE_DIR, env=env,
                                  capture_output=True, text=True, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired as expired:
            self.fail(f"the node process did not end within {RUN_TIMEOUT} s (after quit()?):\n{expired.stdout}")
        output = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, output)
        self.assertIn("ok quit", done.stdout)
        # The client opens with HELLO 3 AUTH, is refused, and logs in with AUTH.
        hello = output.find("hello([ '3', 'AUTH'")
        self.assertNotEqual(hello, -1, output)
        self.assertNotEqual(output.find("-> auth(", hello), -1, output)
        self.assertNotIn("connection error", done.stderr)


if __name__ == "__main__":
    unittest.main()
