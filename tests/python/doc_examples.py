"""Finds the runnable examples of the guide (docs/*.md) and the example
programs (examples/*.py), and runs one of them in a fresh directory.

In a page, a fenced block whose info string is `python example` (or
`js example`) is an example. A fenced block with the info string `output`
right after it (blank lines between allowed) holds what the example must
print, exactly. Extra words on the example's info string:
`needs=MODULE` skips it when that Python module cannot be imported.

Run as a script to print what each example of a page prints:
    python3 tests/python/doc_examples.py docs/zql.md
"""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(ROOT, "docs")
EXAMPLES = os.path.join(ROOT, "examples")
FENCE = re.compile(r"^```(.*)$")


@dataclass
class Example:
    name: str  # page:line
    language: str  # "python" or "js"
    code: str
    output: str | None = None
    needs: list = field(default_factory=list)


def blocks(text):
    """(line number, info string, body) of every fenced block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, info, body = i + 1, m.group(1).strip(), []
        i += 1
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise ValueError(f"unclosed fence at line {start}")
        yield start, info, "\n".join(body) + "\n", i
        i += 1


def page_examples(path):
    text = open(path, encoding="utf-8").read()
    found, last, last_end = [], None, -1
    lines = text.split("\n")
    for start, info, body, end in blocks(text):
        words = info.split()
        if words == ["output"]:
            between = lines[last_end + 1:start - 1] if last else ["x"]
            if last is None or last.output is not None or any(l.strip() for l in between):
                raise ValueError(f"{path}:{start}: an output block must follow an example")
            last.output = body
            continue
        if len(words) >= 2 and words[1] == "example":
            if words[0] not in ("python", "js"):
                raise ValueError(f"{path}:{start}: unknown example language {words[0]}")
            needs = [w.split("=", 1)[1] for w in words[2:] if w.startswith("needs=")]
            last = Example(f"{os.path.basename(path)}:{start}", words[0], body, None, needs)
            found.append(last)
            last_end = end
        else:
            last = None
    return found


def all_examples():
    out = []
    for page in sorted(os.listdir(DOCS)):
        if page.endswith(".md"):
            out += page_examples(os.path.join(DOCS, page))
    readme = os.path.join(ROOT, "README.md")
    out += page_examples(readme)
    for program in sorted(os.listdir(EXAMPLES)):
        if program.endswith(".py"):
            code = open(os.path.join(EXAMPLES, program), encoding="utf-8").read()
            out.append(Example(f"examples/{program}", "python", code))
    return out


def missing_needs(example):
    return [m for m in example.needs if importlib.util.find_spec(m) is None]


def run(example, timeout=120):
    """Runs the example in a new temporary directory; returns (exit code, stdout, stderr)."""
    with tempfile.TemporaryDirectory(prefix="zudizid-doc-") as tmp:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (EXAMPLES, env.get("PYTHONPATH")) if p)
        if example.language == "python":
            script = os.path.join(tmp, "example.py")
            cmd = [sys.executable, script]
        else:
            script = os.path.join(tmp, "example.mjs")
            cmd = ["node", script]
            env["PYTHON"] = sys.executable
            # Node resolves packages from the script's folders upwards: link the repository's.
            os.symlink(os.path.join(ROOT, "node_modules"), os.path.join(tmp, "node_modules"))
        with open(script, "w", encoding="utf-8") as out:
            out.write(example.code)
        done = subprocess.run(cmd, cwd=tmp, env=env, capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr


if __name__ == "__main__":
    for path in sys.argv[1:]:
        for ex in page_examples(path):
            code, out, err = run(ex)
            print(f"=== {ex.name} rc={code}{' (output shown)' if ex.output is not None else ''}")
            print(out, end="")
            if err:
                print("--- stderr\n" + err, end="")
            if ex.output is not None and ex.output != out:
                print("--- MISMATCH, page shows:\n" + ex.output, end="")
