"""scripts/check-co-await.py: what it must find (a co_await in a `?:` or a
&& / || operand, also across lines) and what it must let pass; and that the
server's sources hold none."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-co-await.py")

# Each line marked FOUND must be reported, and no other.
FOUND = """\
void a() {
  auto length = end == ListEnd::Left ? co_await x()  // FOUND
                                     : co_await y();  // FOUND
  if (ready && co_await z()) return;  // FOUND
  bool ok = (co_await p()) || q;  // FOUND
  auto r = f(c ? co_await m() : n);  // FOUND
  while (g(co_await w()) && h) {}  // FOUND
  CO_TRY(v, k ? co_await x() : y);  // FOUND
  return ready
      || co_await z();  // FOUND
}
"""

PASSES = """\
#define CO_TRY(x, e) auto x = (e) ? 1 : 0 && co_await foo
void b() {
  auto&& ref = co_await x();
  co_return backend_reply(co_await x(), [](bool d) { return d ? ok() : no(); });
  if (a && b) co_await y();
  auto first = co_await (timer.async_wait(u) || receiver.receive());
  CO_TRY(v, co_await x());
  const char* s = "co_await a ? b : c";  // co_await a && b
  /* x ? co_await y : z */
  for (auto&& item : co_await list()) {}
  auto p = a ? b : c; auto q = co_await w();
  if (x) { return a && b; } co_await t();
}
"""


def run_check(*paths):
    done = subprocess.run([sys.executable, CHECK, *paths], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


class CheckCoAwait(unittest.TestCase):
    def check_text(self, text):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "case.cpp")
            with open(path, "w") as f:
                f.write(text)
            code, out = run_check(path)
        lines = sorted(int(line.split(":")[1]) for line in out.splitlines())
        return code, lines

    def test_finds_each_co_await_in_a_conditional_operand(self):
        code, lines = self.check_text(FOUND)
        expected = [n for n, line in enumerate(FOUND.splitlines(), 1) if "FOUND" in line]
        self.assertEqual((code, lines), (1, expected))

    def test_lets_plain_statements_and_arguments_pass(self):
        self.assertEqual(self.check_text(PASSES), (0, []))

    def test_the_sources_hold_none(self):
        code, out = run_check(*(os.path.join(ROOT, d) for d in ("src", "zelk", "lorpex", "common")))
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
