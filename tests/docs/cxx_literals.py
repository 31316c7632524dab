"""The string literals of C++ source files, comments left out."""

import re

_ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', '0': '\0', '\\': '\\',
            '"': '"', "'": "'", 'a': '\a', 'b': '\b', 'f': '\f', 'v': '\v'}


def _unescape(body):
    """The value of a literal's body; \\x escapes are bytes of UTF-8."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != '\\':
            out += c.encode()
            i += 1
            continue
        nxt = body[i + 1]
        if nxt == 'x':
            m = re.match(r'[0-9a-fA-F]{1,2}', body[i + 2:])
            out.append(int(m.group(0), 16))
            i += 2 + len(m.group(0))
        else:
            out += _ESCAPES.get(nxt, nxt).encode()
            i += 2
    return out.decode('utf-8', errors='surrogateescape')


def literals(text):
    """Returns (line, value) for each string literal in `text`, in order;
    adjacent literals ("a" "b") are joined into one."""
    found = []
    i = 0
    line = 1
    last_end = None
    while i < len(text):
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
        elif text.startswith('//', i):
            i = text.find('\n', i)
            i = len(text) if i < 0 else i
        elif text.startswith('/*', i):
            j = text.index('*/', i + 2)
            line += text.count('\n', i, j)
            i = j + 2
        elif c == "'":
            m = re.compile(r"'(\\.|[^'\\])*'").match(text, i)
            i = m.end() if m else i + 1
        elif c == '"':
            m = re.compile(r'"((?:\\.|[^"\\\n])*)"').match(text, i)
            value = _unescape(m.group(1))
            between = text[last_end:i] if last_end is not None else None
            if between is not None and between.strip() == '' and found:
                found[-1] = (found[-1][0], found[-1][1] + value)
            else:
                found.append((line, value))
            i = m.end()
            last_end = i
            continue
        else:
            i += 1
            continue
        if not text[i - 1:i].isspace():
            last_end = None
    return found
