"""The README's first verify example answers what the README shows, and the
API comes early."""

import re
import shlex
import socket


def _blocks(markdown):
    """(first line number, info string, text) of each fenced block."""
    out = []
    for m in re.finditer(r'^```(\w*)\n(.*?)^```$', markdown, re.M | re.S):
        out.append((markdown.count('\n', 0, m.start()) + 1, m.group(1),
                    m.group(2)))
    return out


def _post(port, body):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    with s:
        s.sendall(b'POST /api/verify HTTP/1.1\r\nHost: x\r\n'
                  b'Connection: close\r\nContent-Length: ' +
                  str(len(body)).encode() + b'\r\n\r\n' + body)
        data = b''
        while chunk := s.recv(65536):
            data += chunk
    head, _, answer = data.partition(b'\r\n\r\n')
    return int(head.split(b' ', 2)[1]), answer.decode()


def failures(readme, port):
    fails = []
    lines = readme.count('\n')
    if lines > 300:
        fails.append(f'README.md has {lines} lines, more than 300')
    api = re.search(r'^## Using the API$', readme, re.M)
    if not api or readme.count('\n', 0, api.start()) >= 60:
        fails.append('"## Using the API" is not within the first 60 lines')
    blocks = _blocks(readme)
    for i, (line, info, text) in enumerate(blocks):
        if 'curl' in text and '/api/verify' in text and ' -d ' in text:
            break
    else:
        return fails + ['no curl example of /api/verify']
    if line > 60:
        fails.append(f'the first curl example is on line {line}, past 60')
    words = shlex.split(text.replace('\\\n', ' '))
    body = words[words.index('-d') + 1].encode()
    if i + 1 >= len(blocks) or blocks[i + 1][1] != 'json':
        return fails + ['the curl example is not followed by its answer']
    status, answer = _post(port, body)
    if status != 200 or answer != blocks[i + 1][2]:
        fails.append(f'the curl example answered {status}:\n{answer}\n'
                     f'the README shows:\n{blocks[i + 1][2]}')
    return fails
