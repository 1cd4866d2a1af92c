#!/usr/bin/env python3
"""Lists capturing lambdas made inside a co_await expression.

g++ 12 copies such a lambda bit for bit within the coroutine frame and destroys both copies: a
captured shared_ptr is released twice, a captured descriptor closed twice. Name the lambda first
and co_await on the moved name:

    auto read = [path] { return read_text(path); };
    auto text = co_await async::run_blocking(std::move(read));

Lambdas that capture only by reference or `this` are safe (nothing of theirs is destroyed).

    check-coawait-lambdas.py ROOT     exits 1 and lists FILE:LINE for each one found under ROOT
"""
import os
import re
import sys

INTRODUCER = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b|->)")


def blank_comments_and_strings(text):
    # Keeps every newline so that line numbers stay right.
    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))

    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                         re.S)
    return pattern.sub(blank, text)


def statement_after(text, start):
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        i += 1
    return text[start:i]


def owning_captures(captures):
    parts = [p.strip() for p in captures.split(",") if p.strip()]
    return [p for p in parts if not (p.startswith("&") or p in ("this", "*this&"))]


def findings(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank_comments_and_strings(f.read())
    for match in re.finditer(r"\bco_await\b", text):
        expression = statement_after(text, match.end())
        for lam in INTRODUCER.finditer(expression):
            if owning_captures(lam.group(1)):
                line = text.count("\n", 0, match.end() + lam.start()) + 1
                yield line, lam.group(1).strip()


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    root = sys.argv[1]
    found = 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(folder, name)
            for line, captures in findings(path):
                print(f"{os.path.relpath(path, root)}:{line}: lambda capturing [{captures}] made inside a co_await; "
                      "name it before the co_await (g++ 12 destroys it twice)")
                found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
