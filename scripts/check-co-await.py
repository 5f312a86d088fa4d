#!/usr/bin/env python3
"""Fails on a co_await inside a conditional operator or a && / || operand.

g++ 12 destroys temporaries of a co_await in a conditionally evaluated
operand twice, so such code must be written as plain statements. The check
reads tokens across lines: comments, strings and preprocessor lines are
dropped, then for each co_await every enclosing expression up to its
statement is searched for `?`, `&&` or `||` at its own nesting depth.

Usage: check-co-await.py DIR_OR_FILE...  (prints file:line for each find)
"""
import pathlib
import re
import sys

TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>R"(?P<delim>[^(\s]{0,16})\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<word>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->\*?|\+\+|--|&&|\|\||<=>|<<=?|>>=?|[<>!=+\-*/%&|^]=|\.\.\.|.)
""", re.X | re.S)

OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {")", "]", "}"}
STATEMENT_KEYWORDS = {"if", "while", "for", "switch", "return", "co_return"}
# After these a && declares a forwarding or rvalue reference.
REFERENCE_BEFORE = {"auto", "const", ">", "volatile"}


def drop_preprocessor(text):
    # Blank out directive lines (with their continuations), keeping line count.
    lines = text.split("\n")
    in_directive = False
    for i, line in enumerate(lines):
        if in_directive or line.lstrip().startswith("#"):
            in_directive = line.endswith("\\")
            lines[i] = ""
    return "\n".join(lines)


def tokens(text):
    line = 1
    out = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup if m.lastgroup != "delim" else "string"
        if kind not in ("space", "comment", "string"):
            out.append((m.group(), line))
        elif kind == "string":
            out.append(('""', line))
        line += m.group().count("\n")
    return out


def match_brackets(toks):
    """The enclosing opener of each token (-1 at file level; a closer counts
    as outside its own pair) and the closer of each opener."""
    parent = [-1] * len(toks)
    closer = {}
    stack = []
    for i, (tok, _) in enumerate(toks):
        if tok in CLOSERS and stack:
            closer[stack.pop()] = i
        parent[i] = stack[-1] if stack else -1
        if tok in OPENERS:
            stack.append(i)
    return parent, closer


def is_logical_and(toks, i):
    before = toks[i - 1][0] if i > 0 else ""
    after2 = toks[i + 2][0] if i + 2 < len(toks) else ""
    return before not in REFERENCE_BEFORE and after2 != "="


def segment(toks, parent, closer, pos):
    """The tokens at the depth of `pos` in its own operand list: between the
    separators around it, or the brackets that hold it."""
    opener = parent[pos]
    separators = {",", ";"}
    if opener < 0 or toks[opener][0] == "{":
        separators |= {"{", "}"}
    first = opener + 1
    last = closer.get(opener, len(toks)) - 1 if opener >= 0 else len(toks) - 1
    left = pos
    while left > first and not (parent[left - 1] == opener and toks[left - 1][0] in separators):
        left -= 1
    right = pos
    while right < last and not (parent[right + 1] == opener and toks[right + 1][0] in separators):
        right += 1
    return [j for j in range(left, right + 1) if parent[j] == opener]


def conditional_co_await(toks, parent, closer, i):
    pos = i
    while True:
        opener = parent[pos]
        for j in segment(toks, parent, closer, pos):
            tok = toks[j][0]
            if tok == "?" or tok == "||" or (tok == "&&" and is_logical_and(toks, j)):
                return True
        if opener < 0 or toks[opener][0] == "{":
            return False
        before = toks[opener - 1][0] if opener > 0 else ""
        if before in STATEMENT_KEYWORDS or before.startswith("CO_"):
            # A condition's parentheses end the expression; the CO_* macros
            # expand their argument into a statement of its own.
            return False
        pos = opener


def check(path):
    text = drop_preprocessor(path.read_text(encoding="utf-8", errors="replace"))
    toks = tokens(text)
    parent, closer = match_brackets(toks)
    return [f"{path}:{line}: co_await in a conditional operand"
            for i, (tok, line) in enumerate(toks)
            if tok == "co_await" and conditional_co_await(toks, parent, closer, i)]


def main(args):
    findings = []
    for arg in args:
        root = pathlib.Path(arg)
        files = [root] if root.is_file() else sorted(
            p for p in root.rglob("*") if p.suffix in (".cpp", ".h", ".hpp", ".cc"))
        for path in files:
            findings += check(path)
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
