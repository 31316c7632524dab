"""docs/errors.md against the code and the running server.

Three checks, so that the list cannot drift from what the service says:

- every piece of a documented message (the text between its <...> parts)
  is made of string literals of the message sources, and digits;
- every message literal of those sources occurs in a documented message;
- every request of the Examples table, and a few raw HTTP requests of the
  body reader, get from the server the status and message the document
  gives, and the parser's texts met that way are all documented.
"""

import json
import re
import socket

import cxx_literals

# The files whose literals become answers (or the log lines of answers).
SOURCES = [
    'src/handlers/handler.cc',
    'src/json/scanner.cc',
    'src/json/scanner.h',
    'src/json/reader.cc',
    'src/signature/verifier.cc',
    'src/signature/mldsa65.cc',
    'src/signature/ecdsa/public_key.cc',
    'src/signature/ecdsa/signature.cc',
    'src/signature/ecdsa/verifier.cc',
    'src/http/body_reader.cc',
    'src/http/request_reader.cc',
    'src/http/request_reader.h',
    'src/http/framing.cc',
    'src/http/refusal.h',
    'src/http/reclaim.h',
]

# Literals of those files that are not message text, by file.
NOT_MESSAGES = {
    # Header names, the method, and the health document's fixed members.
    'src/handlers/handler.cc': {'Content-Type', 'application/json', 'POST',
                                'service', 'orvanta', 'status', 'healthy',
                                'supported_algorithms'},
    # How the offending byte of a syntax error is written (documented in
    # prose under the reader's table).
    'src/json/scanner.cc': {"\\'", '\\a', '\\v', '\\x', '\\u00'},
    # The member names matched, and the two non-ASCII letters that fold to
    # ASCII ones.
    'src/json/reader.cc': {'signedMessage', 'payload', 'signature',
                           'signatureType', 'publicKey', '\u017f', '\u212a'},
    # The reader's own text for a body over the limit: the handler answers
    # "request body too large" in its place.
    'src/http/body_reader.cc': {'http: request body too large', '\r\n'},
    'src/http/request_reader.cc': {'http: request body too large', '\r\n',
                                   '100-continue'},
    'src/http/request_reader.h': {'Retry-After: 1\r\n'},
    'src/http/framing.cc': {'chunked', '\r\n', '\n', 'HTTP/',
                            'PRI * HTTP/2.0'},
}

# Raw requests whose body cannot be read: (request, half-close after
# sending, status, message).
BODY_FAILURES = [
    (b'POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{"a"',
     True, 400, 'partial message'),
    (b'POST /api/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked'
     b'\r\n\r\nzz\r\n', False, 400, 'bad chunk'),
    (b'POST /api/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked'
     b'\r\n\r\n3;\x01\r\nabc\r\n0\r\n\r\n', False, 400, 'bad chunk extension'),
    (b'POST /api/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked'
     b'\r\n\r\n0\r\nX\x01: y\r\n\r\n', False, 400, 'bad field'),
    (b'POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577'
     b'\r\n\r\n', False, 413, 'request body too large'),
]

_HOLE = re.compile(r'<[^<>]*>')


def tables(markdown):
    """Yields (header cells, rows of cells) for each table of `markdown`."""
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        if (lines[i].startswith('|') and i + 1 < len(lines) and
                re.fullmatch(r'\|(\s*-+:?\s*\|)+', lines[i + 1])):
            header = _cells(lines[i])
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith('|'):
                rows.append(_cells(lines[i]))
                i += 1
            yield header, rows
        else:
            i += 1


def _cells(line):
    return [c.strip() for c in line.strip().strip('|').split(' | ')]


def _code(cell):
    m = re.fullmatch(r'`(.*)`', cell)
    return m.group(1) if m else None


def documented(markdown):
    """The texts of the tables headed "message" or "error", as written."""
    out = []
    for header, rows in tables(markdown):
        if header[0] in ('message', 'error'):
            for row in rows:
                text = _code(row[0])
                if text is None:
                    raise ValueError(f'message cell not in backticks: {row[0]}')
                out.append(text)
    return out


def parser_texts(markdown):
    out = []
    for header, rows in tables(markdown):
        if header[0] == 'parser message':
            out.extend(_code(row[0]) for row in rows)
    return out


def examples(markdown):
    for header, rows in tables(markdown):
        if header == ['body', 'status', 'message']:
            return [(row[0], int(row[1]), _code(row[2])) for row in rows]
    raise ValueError('no Examples table')


def code_literals(root):
    """{file: [literal]} of the message sources, includes left out."""
    out = {}
    for name in SOURCES:
        text = (root / name).read_text()
        text = re.sub(r'^\s*#\s*include.*$', '', text, flags=re.M)
        out[name] = [v for _, v in cxx_literals.literals(text)]
    return out


def _composed(piece, literals):
    """True when `piece` is a run of pieces each a literal or digits, the
    first allowed to be a literal's end and the last a literal's start."""
    if any(piece in lit for lit in literals):
        return True
    n = len(piece)
    # reach[i]: piece[:i] is composed, the last part ending a whole literal
    # (or digits), so piece[i:] may start with any literal's beginning.
    reach = [False] * (n + 1)
    for lit in literals:
        for k in range(1, len(lit) + 1):
            if piece.startswith(lit[-k:]) and k <= n:
                reach[k] = True
    for m in re.finditer(r'^\d+', piece):
        reach[m.end()] = True
    for i in range(1, n):
        if not reach[i]:
            continue
        rest = piece[i:]
        if any(lit.startswith(rest) for lit in literals):
            return True
        for lit in literals:
            if lit and rest.startswith(lit):
                reach[i + len(lit)] = True
        m = re.match(r'\d+', rest)
        if m:
            reach[i + m.end()] = True
    return reach[n]


def static_failures(root, markdown):
    fails = []
    docs = documented(markdown)
    lits = code_literals(root)
    all_lits = [v for vs in lits.values() for v in vs if v]
    for msg in docs:
        for piece in _HOLE.split(msg):
            piece = piece.strip(' :')
            if piece and not _composed(piece, all_lits):
                fails.append(f'documented but not in the code: "{piece}" '
                             f'(of "{msg}")')
    text = '\n'.join(docs)
    for name, values in lits.items():
        for value in values:
            if value in NOT_MESSAGES.get(name, ()):
                continue
            bare = value.strip(' :')
            if bare and bare not in text:
                fails.append(f'in {name} but not documented: "{value}"')
    return fails


def _post(port, body):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(b'POST /api/verify HTTP/1.1\r\nHost: x\r\nConnection: close\r\n'
              b'Content-Length: ' + str(len(body)).encode() + b'\r\n\r\n' +
              body)
    return _answer(s)


def _raw(port, request, half_close):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(request)
    if half_close:
        s.shutdown(socket.SHUT_WR)
    return _answer(s)


def _answer(s):
    data = b''
    with s:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, sep, body = data.partition(b'\r\n\r\n')
            m = re.search(rb'(?i)\r\ncontent-length: *(\d+)', head)
            if sep and m and len(body) >= int(m.group(1)):
                break
    head, _, body = data.partition(b'\r\n\r\n')
    status = int(head.split(b' ', 2)[1])
    return status, json.loads(body)


def live_failures(port, markdown, keys):
    fails = []
    for body, status, message in examples(markdown):
        sent = b'' if body == '(empty)' else _code(body).encode()
        for token, key in keys.items():
            sent = sent.replace(f'"{token}"'.encode(), f'"{key}"'.encode())
        got_status, doc = _post(port, sent)
        got = doc.get('message')
        if (got_status, got) != (status, message):
            fails.append(f'example {body}: answered {got_status} "{got}", '
                         f'documented {status} "{message}"')
    listed = parser_texts(markdown) + documented(markdown)
    for request, half, status, message in BODY_FAILURES:
        got_status, doc = _raw(port, request, half)
        got = doc.get('message')
        if (got_status, got) != (status, message):
            fails.append(f'raw request {request[-24:]!r}: answered '
                         f'{got_status} "{got}", expected {status} "{message}"')
        elif got not in listed:
            fails.append(f'answered but not documented: "{got}"')
    return fails


# The compressed key that KEY stands for in the Examples table.
ECDSA_KEY = '02b16c0dbb4732694683047c5fdf154ec3f228710f9105c12a69fc3dc80a9f50b0'


def mldsa_key(root):
    """The valid ML-DSA-65 key that MLKEY stands for."""
    request = json.loads((root / 'tests/data/mldsa65_request.json').read_text())
    return request['signedMessage']['publicKey']
