"""docs/errors.md lists every error a user can get: each exception class the
binding raises, each class of database error (the start of a RuntimeError's
text), and each message the binding writes itself, found by reading the
binding's sources so that a new message cannot go unlisted."""
import glob
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(ROOT, "docs", "errors.md")
# The module's own start-up checks, which no caller can reach.
UNREACHABLE = {"`__all__` must be a list", "module_exec expects a module object"}


def page():
    with open(PAGE, encoding="utf-8") as f:
        return f.read().replace("\\|", "|")


def binding_sources():
    for path in sorted(glob.glob(os.path.join(ROOT, "src", "python", "*.cc"))):
        with open(path, encoding="utf-8") as f:
            yield path, f.read()


def call_argument(text, start):
    """The text of a call's remaining arguments, from `start` to the closing parenthesis."""
    depth, i = 1, start
    while depth:
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        depth += {"(": 1, ")": -1}.get(c, 0)
        i += 1
    return text[start:i - 1]


def literals(expr, source):
    """The string literals of an expression (adjacent ones joined), and those
    of the named constants it uses."""
    for name in re.findall(r"\b(k[A-Z]\w*)\b", expr):
        found = re.search(name + r'\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', source)
        if found:
            expr += " " + found.group(1)
    joined = re.sub(r'"\s+"', "", expr)
    return [unescape(s) for s in re.findall(r'"((?:[^"\\]|\\.)*)"', joined)]


def unescape(literal):
    """A C++ string literal's text: \\uXXXX, \\xXX (UTF-8 bytes) and one-letter escapes."""
    out = bytearray()
    for m in re.finditer(r"\\u([0-9a-fA-F]{4})|\\x([0-9a-fA-F]{2})|\\(.)|(.)", literal, re.S):
        if m.group(1):
            out += chr(int(m.group(1), 16)).encode()
        elif m.group(2):
            out.append(int(m.group(2), 16))
        else:
            out += {"n": "\n", "t": "\t"}.get(m.group(3), m.group(3) or m.group(4)).encode()
    return out.decode("utf-8")


def raised():
    """(exception class, message fragment or None, file) for every raise in the binding."""
    for path, source in binding_sources():
        for m in re.finditer(r"(?:raise\(\s*|PyErr_\w+\()PyExc_(\w+)\s*([,)])", source):
            expr = call_argument(source, m.end()) if m.group(2) == "," else ""
            texts = literals(expr, source)
            if not texts:
                yield m.group(1), None, path
            for text in texts:
                # The longest piece between placeholders names the message.
                piece = max(re.split(r"\{\}|%s", text), key=len).strip()
                yield m.group(1), piece if len(piece) >= 6 else None, path


def test_every_exception_class_is_on_the_page():
    text = page()
    classes = {cls for cls, _, _ in raised() if cls != "AttributeError"}  # AttributeError: only matched, never raised
    assert {"TypeError", "ValueError", "RuntimeError", "KeyError", "IndexError"} <= classes
    assert [cls for cls in sorted(classes) if f"`{cls}`" not in text] == []


def test_every_message_the_binding_writes_is_on_the_page():
    text = page()
    missing = sorted({(os.path.basename(path), piece) for _, piece, path in raised()
                      if piece and piece not in UNREACHABLE and piece not in text})
    assert missing == []


def test_every_class_of_database_error_is_on_the_page():
    with open(os.path.join(ROOT, "src", "storage", "db_error.cc"), encoding="utf-8") as f:
        prefixes = re.findall(r'\{"\w+", "([^"]+)"\}', f.read())
    assert len(prefixes) > 15
    assert [p for p in prefixes if f'"{p.strip()}' not in page()] == []
