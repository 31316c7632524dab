"""The README's first verify example answers what the README shows, and the
API comes early; its OpenSSL example, run as it stands, answers what it
shows; its settings table is what the binary's --help prints."""

import re
import shlex
import socket
import subprocess
import tempfile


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


def openssl_failures(readme, url):
    """The block that starts with `openssl ecparam`, run whole by sh in an
    empty folder with the server's address for localhost:3000, prints the
    json block that follows it."""
    blocks = _blocks(readme)
    for i, (_, info, text) in enumerate(blocks):
        if text.startswith('openssl ecparam '):
            break
    else:
        return ['no OpenSSL example (a block starting "openssl ecparam")']
    fails = []
    if 'base64 -w' in text or re.search(r'\|\s*base64\b', text):
        fails.append('the OpenSSL example pipes into base64 (GNU only); '
                     'use openssl base64 -A')
    if i + 1 >= len(blocks) or blocks[i + 1][1] != 'json':
        return fails + ['the OpenSSL example is not followed by its answer']
    if 'http://localhost:3000' not in text:
        return fails + ['the OpenSSL example does not ask localhost:3000']
    script = text.replace('http://localhost:3000', url)
    with tempfile.TemporaryDirectory() as work:
        r = subprocess.run(['sh', '-c', script], cwd=work, capture_output=True,
                           text=True, timeout=60)
    if r.returncode != 0 or r.stdout != blocks[i + 1][2] or r.stderr:
        fails.append(f'the OpenSSL example exited {r.returncode}, printed:\n'
                     f'{r.stdout}{r.stderr}\nthe README shows:\n'
                     f'{blocks[i + 1][2]}')
    return fails


def _help_rows(text):
    """{name: value} of the rows of --help: two spaces, the name, two or
    more spaces, the value, two or more spaces, the meaning."""
    rows = {}
    for line in text.splitlines():
        m = re.fullmatch(r'  (\S(?:.*?\S)?) {2,}(\S(?:.*?\S)?) {2,}\S.*', line)
        if m:
            rows[m.group(1).lower()] = m.group(2)
    return rows


def _table_rows(readme):
    """{name: value} of the table under "## Settings", backticks dropped."""
    m = re.search(r'^## Settings$(.*?)^## ', readme, re.M | re.S)
    if not m:
        return None
    rows = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip('|').split(' | ')]
        if not line.startswith('|') or len(cells) < 3 or \
                cells[0] in ('setting', '') or set(cells[0]) <= set('-|'):
            continue
        rows[cells[0].strip('`').lower()] = cells[1].strip('`')
    return rows


def settings_failures(readme, binary, changelog):
    """The README's settings table holds the rows of `binary --help`, each
    with the same value, and no others; --help and --version end with
    status 0; the version is the newest release of CHANGELOG.md."""
    fails = []
    helped = subprocess.run([binary, '--help'], capture_output=True,
                            text=True, timeout=10)
    if helped.returncode != 0:
        fails.append(f'--help exited {helped.returncode}')
    have = _help_rows(helped.stdout)
    for name in ('port', 'orvanta_host', 'orvanta_metrics_port',
                 'orvanta_metrics_host'):
        if name not in have:
            fails.append(f'--help names no {name.upper()}')
    table = _table_rows(readme)
    if table is None:
        return fails + ['no "## Settings" section in the README']
    for name, value in have.items():
        if name not in table:
            fails.append(f'the settings table lacks {name!r} ({value})')
        elif table[name] != value:
            fails.append(f'the settings table gives {name!r} as '
                         f'{table[name]!r}, --help as {value!r}')
    for name in table.keys() - have.keys():
        fails.append(f'the settings table has {name!r}, which --help has not')
    version = subprocess.run([binary, '--version'], capture_output=True,
                             text=True, timeout=10)
    m = re.fullmatch(r'orvanta (\S+)\n', version.stdout)
    if version.returncode != 0 or not m:
        return fails + [f'--version exited {version.returncode}, printed '
                        f'{version.stdout!r}']
    newest = re.search(r'^## \[?(\d[^\]\s]*)\]?', changelog, re.M)
    if not newest or newest.group(1) != m.group(1):
        fails.append(f'--version says {m.group(1)}, the newest release in '
                     f'CHANGELOG.md is '
                     f'{newest.group(1) if newest else "none"}')
    return fails
