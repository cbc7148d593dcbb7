#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that read more than JSON or YAML.

Each target gets fuzz/seeds/<target>/, filled from what its reader's tests
feed it: the string literals of those tests, the messages they build (DNS
queries, websocket frames, SOCKS5 openings), and, for git's output, what
git itself prints for a small repository like the tests' ones. Parts of an
input that a target reads as several texts are joined with the separator
of fuzz_input.hpp. File names are the content's digest, so running it again
adds only new cases.
"""
import base64
import hashlib
import os
import pathlib
import re
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
from extract_seeds import literals, unescape  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
SEEDS = ROOT / 'fuzz' / 'seeds'
SEPARATOR = b'\0\x01\x02\x03'
MAX_SEED = 65536


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    if not data or len(data) > MAX_SEED:
        return
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def test_literals(*folders, keep=lambda data: True):
    for folder in folders:
        for path in sorted((ROOT / 'tests' / folder).rglob('*.cpp')):
            for data in literals(path.read_text(errors='replace')):
                if len(data) >= 2 and keep(data):
                    yield data


def git(repo, *args, stdin=None):
    return subprocess.run(['git', '-C', str(repo), *args], input=stdin, capture_output=True, check=True,
                          env={**os.environ, 'GIT_CONFIG_GLOBAL': '/dev/null', 'GIT_CONFIG_NOSYSTEM': '1',
                               'GIT_AUTHOR_NAME': 'Fuzz', 'GIT_AUTHOR_EMAIL': 'fuzz@example.test',
                               'GIT_COMMITTER_NAME': 'Fuzz', 'GIT_COMMITTER_EMAIL': 'fuzz@example.test',
                               'GIT_AUTHOR_DATE': '2026-01-02T03:04:05Z', 'GIT_COMMITTER_DATE': '2026-01-02T03:04:05Z'}).stdout


# --- DNS messages -----------------------------------------------------------

def dns_name(name):
    out = b''
    for label in name.split('.'):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b'\0'


def dns_query(name, qtype, qid=1, edns=None, flags=0x0100):
    additional = 1 if edns else 0
    out = struct.pack('>HHHHHH', qid, flags, 1, 0, 0, additional) + dns_name(name) + struct.pack('>HH', qtype, 1)
    if edns:
        size, version, dnssec = edns
        ttl = (version << 16) | (0x8000 if dnssec else 0)
        out += b'\0' + struct.pack('>HHIH', 41, size, ttl, 0)
    return out


def dns_seeds():
    names = ['feature-x.myproject.zorv', 'zorv', 'a.zorv', 'example.com', 'FEAT-X.MyProj.zorv', 'v6.myproject.zorv',
             'other.myproject.zorv', 'x.y.myproject.zorv', '60.' * 10 + 'zorv']
    for name in names:
        for qtype in (1, 28, 15, 255):
            write('dns_message', dns_query(name, qtype))
        write('dns_message', dns_query(name, 1, 7, (4096, 0, True)))
        write('dns_message', dns_query(name, 1, 8, (300, 1, False)))
    # A name that points at itself, and a compressed answer.
    write('dns_message', bytes([0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1]))
    answer = struct.pack('>HHHHHH', 9, 0x8580, 1, 1, 0, 0) + dns_name('a.zorv') + struct.pack('>HH', 1, 1)
    answer += b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 300, 4) + bytes([127, 0, 0, 1])
    write('dns_message', answer)


# --- git's output -------------------------------------------------------------

def git_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        repo = pathlib.Path(tmp) / 'repo'
        repo.mkdir()
        git(repo, 'init', '-q', '-b', 'main')
        (repo / 'README.md').write_text('hello\nworld\n')
        (repo / 'with space.txt').write_text('a\nb\nc\n')
        (repo / 'gone.txt').write_text('bye\n')
        (repo / 'bin.dat').write_bytes(b'\0\1\2binary')
        (repo / 'exec.sh').write_text('#!/bin/sh\n')
        git(repo, 'add', '-A')
        git(repo, 'commit', '-q', '-m', 'first')
        git(repo, 'checkout', '-q', '-b', 'side')
        (repo / 'README.md').write_text('hello\nside\n')
        git(repo, 'commit', '-q', '-am', 'side')
        git(repo, 'checkout', '-q', 'main')
        (repo / 'README.md').write_text('hello\nmain\n')
        git(repo, 'commit', '-q', '-am', 'main')
        subprocess.run(['git', '-C', str(repo), 'merge', '-q', 'side'], capture_output=True)
        (repo / 'with space.txt').write_text('a\nB\nc\nd')
        (repo / 'gone.txt').unlink()
        (repo / 'bin.dat').write_bytes(b'\0\1\3binary')
        (repo / 'exec.sh').chmod(0o755)
        (repo / 'dir').mkdir()
        (repo / 'dir' / 'untracked file').write_text('new\n')
        (repo / 'added').write_text('')
        git(repo, 'add', 'added')
        write('git_output', git(repo, 'status', '--porcelain=v2', '-z', '-uall', '--no-renames'))
        write('git_output', git(repo, 'status', '--porcelain=v2', '-z', '-uall', '--no-renames', '--branch'))
        for args in (['diff', '--full-index', 'HEAD'], ['diff', '--full-index', '--no-color', '-U0', 'HEAD'],
                     ['diff', '--full-index', 'HEAD~1', 'HEAD']):
            write('git_output', git(repo, *args, '--', 'README.md', 'with space.txt', 'gone.txt', 'bin.dat',
                                    'exec.sh', 'added'))
        write('git_output', git(repo, 'rev-list', '--count', '--all'))
        write('git_output', git(repo, 'rev-list', '--date-order', '--all'))
        write('git_output', git(repo, 'rev-list', '--date-order', '--skip=1', '--max-count=2', '--all'))
    for data in test_literals('environment', keep=lambda d: b'diff --git' in d or b'\0' in d):
        write('git_output', data)


# --- recordings and the payload codec ------------------------------------------

def zstd(data):
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / 'in'
        path.write_bytes(data)
        return subprocess.run(['zstd', '-q', '-c', '-9', str(path)], capture_output=True, check=True).stdout


def recording_plan(text):
    header, rest = b'', text
    if text.startswith(b'{'):
        nl = text.find(b'\n')
        header = text if nl < 0 else text[:nl + 1]
        rest = text[len(header):]
    frames, events, index = [], b'', {}

    def frame_of(frame):
        if frame not in index:
            index[frame] = len(frames)
            frames.append(frame)
        return index[frame]

    count = 0
    for line in rest.splitlines(keepends=True):
        comma = line.find(b',') if line.startswith(b'[') else -1
        if comma >= 0:
            prefix = line[1:comma]
            events += b'\0' + struct.pack('<I', len(prefix)) + prefix + struct.pack('<I', frame_of(line[comma:]))
        else:
            events += b'\1' + struct.pack('<I', frame_of(line))
        count += 1
    plan = struct.pack('<I', len(header)) + header + struct.pack('<I', len(frames))
    plan += b''.join(struct.pack('<I', len(f)) + f for f in frames)
    return plan + struct.pack('<I', count) + events


def recording_seeds():
    headers = [b'{"version":2,"width":120,"height":40,"timestamp":1700000000,"title":"Session s\\"1","env":{}}\n',
               b'{"version":2,"timestamp":100}\n', b'{"version": 2, "width": 80, "height": 24, "timestamp": 1.5}\n']
    events = [b'[0.5,"o","hello\\r\\n"]\n', b'[1.25,"i","ls\\r"]\n', b'[2.000,"r","100x30"]\n',
              b'[2.5,"s","{\\"state\\":\\"working\\"}"]\n', b'[3,"k","\\u001b[2J"]\n', b'[4.001,"c","1"]\n',
              b'[5.0,"o","\\u001b[31mred\\u001b[0m"]\n']
    tapes = [h + b''.join(events) for h in headers] + [b''.join(events), headers[0], headers[1] + events[0] * 20,
                                                        headers[1] + b'\n  \n' + events[1] + b'[oops\n']
    for data in test_literals('terminal', 'substrate', keep=lambda d: d.lstrip()[:1] in (b'{', b'[')):
        tapes.append(data)
    blob_magic, recording_magic = b'QVRGZS\x01\x01', b'QVRCAST\x01'
    for tape in tapes:
        write('recording_reader', tape)
    for tape in tapes[:6]:
        write('recording_reader', blob_magic + zstd(tape))
        write('recording_reader', recording_magic + zstd(recording_plan(tape)))
    write('recording_reader', recording_magic + zstd(b'\0\0\0\0'))
    write('recording_reader', blob_magic + b'\x28\xb5\x2f\xfd')


# --- agent session files --------------------------------------------------------

def agent_seeds():
    lines = [d for d in test_literals('agents', keep=lambda d: d.startswith(b'{') and b'\n' not in d.rstrip())]
    by_kind = {}
    for line in lines:
        key = b'codex' if (b'"type"' in line or b'payload' in line) else b'claude'
        by_kind.setdefault(key, []).append(line.rstrip(b'\n'))
    for key, group in by_kind.items():
        write('agent_sessions', b'\n'.join(group) + b'\n')
        for line in group:
            write('agent_sessions', line + b'\n')
    write('agent_sessions', b'{"type":"session_meta","payload":{"id":"t1","base_instructions":{"text":" "}}}\n'
                            b'\n{"type":"event_msg","payload":{"type":"user_message","message":"hi"}}\n')
    write('agent_sessions', b'{"sessionId":"old","cwd":"/old"}\nnot json\n')


# --- the web remote ------------------------------------------------------------

WEB_TOKEN = b'fuzz-token-0123456789abcdefghijklmnopqrstu'
WEB_BASIC = b'Basic ' + base64.b64encode(b'remote-user:s3cret pass')


def http_request(method, target, headers=(), body=b''):
    out = method + b' ' + target + b' HTTP/1.1\r\n'
    for name, value in headers:
        out += name + b': ' + value + b'\r\n'
    if body:
        out += b'Content-Length: ' + str(len(body)).encode() + b'\r\n'
    return out + b'\r\n' + body


def ws_frame(opcode, payload, fin=True, mask=b'\0\0\0\0'):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack('>H', n)
    else:
        head += bytes([0x80 | 127]) + struct.pack('>Q', n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


def web_remote_seeds():
    host = (b'Host', b'127.0.0.1:7000')
    auth = (b'Authorization', WEB_BASIC)
    requests = [
        http_request(b'GET', b'/', [host]),
        http_request(b'GET', b'/', [host, auth]),
        http_request(b'GET', b'/app.js', [host, auth, (b'Accept-Encoding', b'br, gzip')]),
        http_request(b'GET', b'/styles/app.css?v=1', [host, auth, (b'If-None-Match', b'"abc"')]),
        http_request(b'GET', b'/sessions/42', [(b'Host', b'workspace.example.test'), auth]),
        http_request(b'GET', b'/', [host, (b'Authorization', b'basic cmVtb3RlLXVzZXI6czNjcmV0IHBhc3M=')]),
        http_request(b'GET', b'/', [host, (b'Authorization', b'Basic !!!')]),
        http_request(b'GET', b'/', [(b'Host', b'evil.example'), auth]),
        http_request(b'GET', b'/', [(b'Host', b'[::1]:7000'), auth, (b'Connection', b'close')]),
        http_request(b'GET', b'/ws', [host, (b'Upgrade', b'websocket'), (b'Connection', b'Upgrade'),
                                      (b'Origin', b'http://127.0.0.1:7000'), (b'Sec-WebSocket-Version', b'13'),
                                      (b'Sec-WebSocket-Key', b'dGhlIHNhbXBsZSBub25jZQ==')]),
        http_request(b'GET', b'/ws', [host, (b'Upgrade', b'WebSocket'), (b'Origin', b'https://evil.example')]),
        http_request(b'POST', b'/', [host, auth], b'{"a":1}'),
        b'POST / HTTP/1.1\r\nHost: 127.0.0.1:7000\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n',
    ]
    for r in requests:
        write('web_remote', r)
    write('web_remote', requests[1] + requests[2] + requests[3])
    sign_in = ws_frame(1, b'{"type":"auth","token":"' + WEB_TOKEN + b'"}')
    messages = [b'{"id": 3, "command": "list_projects"}', b'{"id":1,"command":"c","id":2}',
                b'{"command": "get_session", "params": {"session_id": "s"}, "id": 18446744073709551615}',
                b'{"type":"watch","events":["recording:event:t1"]}', b'{"type":"unwatch","events":["x"]}',
                b'{"id":1.5,"command":"c"}', b'[3, "list_projects"]', b'7', b'not json']
    signed_in = sign_in + b''.join(ws_frame(1, m) for m in messages)
    for frames in (
            signed_in,
            signed_in + ws_frame(2, b'\0\1binary') + ws_frame(9, b'ping') + ws_frame(8, b'\x03\xe8bye'),
            sign_in + ws_frame(1, b'{"id":2,', fin=False) + ws_frame(0, b'"command":"c"}'),
            ws_frame(1, b'{"type":"auth",', fin=False) + ws_frame(0, b'"token":"' + WEB_TOKEN + b'"}'),
            ws_frame(1, b'{"type":"auth","token":"wrong"}') + ws_frame(1, messages[0]),
            ws_frame(2, b'{"type":"auth","token":"' + WEB_TOKEN + b'"}'),
            ws_frame(1, b'{"type":"auth","token":"' + b'x' * 5000 + b'"}'),
            sign_in + ws_frame(1, b'{"id":9,"command":"write_terminal","params":{"data":"' + b'a' * 60000 + b'"}}'),
            ws_frame(1, b'{"type":"auth","token":"' + WEB_TOKEN + b'"}', mask=b'\x12\x34\x56\x78')):
        write('web_remote', requests[1] + SEPARATOR + frames)
        write('web_remote', SEPARATOR + frames)


# --- merges and diffs of source text ---------------------------------------------

LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|(?<![A-Za-z0-9_\'])"((?:[^"\\\n]|\\.)*)"', re.S)
PATH = re.compile(rb'^[\w./-]*\.[A-Za-z]{1,8}$')


def ordered_literals(source):
    for m in LITERAL.finditer(source):
        yield m.group(2).encode() if m.group(2) is not None else unescape(m.group(3))


def semantic_seeds():
    for folder in ('semantic_merge', 'semantic_diff'):
        for path in sorted((ROOT / 'tests' / folder).rglob('*')):
            if path.suffix not in ('.cpp', '.inc'):
                continue
            found = list(ordered_literals(path.read_text(errors='replace')))
            for i, name in enumerate(found):
                if not PATH.match(name) or name.endswith((b'.hpp', b'.inc')) or len(found) < i + 2:
                    continue
                texts = found[i + 1:i + 4]
                write('semantic_text', name + b'\n' + SEPARATOR.join(texts))
                write('semantic_text', name + b'\n' + SEPARATOR.join([texts[0]] * 3))
    for pair in sorted((ROOT / 'tests' / 'semantic_diff' / 'npm_pairs').iterdir()):
        if not (pair / 'old').is_dir():
            continue
        for old in sorted((pair / 'old').iterdir()):
            new = pair / 'new' / old.name
            if new.is_file():
                write('semantic_text', old.name.encode() + b'\n' + old.read_bytes() + SEPARATOR +
                      new.read_bytes() + SEPARATOR + old.read_bytes())


# --- the sandbox proxy --------------------------------------------------------------

def proxy_seeds():
    basic = b'Basic ' + base64.b64encode(b'fuzz-token:x')
    heads = [
        b'CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: ' + basic + b'\r\n\r\n',
        b'GET http://127.0.0.1:8080/a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nProxy-Authorization: ' + basic +
        b'\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\nbody',
        b'GET https://[::1]:9/ HTTP/1.0\r\nproxy-authorization: basic  ' + basic[6:] + b' \r\n\r\n',
        b'CONNECT localhost:3000 HTTP/1.1\r\n\r\n', b'GET /\r\n\r\n',
        b'POST http://registry.npmjs.org HTTP/1.1\r\nProxy-Authorization: Bearer x\r\nContent-Length: 2\r\n\r\nhi',
    ]
    token = b'fuzz-token'
    hello = bytes([5, 1, 2, 1, len(token)]) + token + b'\1x'
    openings = [
        hello + bytes([5, 1, 0, 3, 11]) + b'example.com' + b'\1\xbb',
        hello + bytes([5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90]),
        hello + bytes([5, 1, 0, 4]) + bytes(15) + b'\1\0\x16',
        hello + bytes([5, 1, 0, 3, 9]) + b'localhost' + b'\x0b\xb8',
        hello + bytes([5, 1, 0, 1, 10, 0, 0, 1, 0, 80]),
        hello + bytes([5, 2, 0, 3]), bytes([5, 2, 0, 2]) + b'\1\3bad\0', bytes([4, 1]),
        bytes([5, 1, 2, 1, 0, 0, 5, 1, 0, 3, 1]) + b'a\0\1',
    ]
    for head in heads:
        write('proxy_handshake', head)
    for opening in openings:
        write('proxy_handshake', SEPARATOR + opening)
        write('proxy_handshake', heads[0] + SEPARATOR + opening)


# --- the MCP endpoint ---------------------------------------------------------------

MCP_TOKEN = b'fuzz-installation-token-0123456789abcdef'


def mcp_seeds():
    def post(body, headers=(), target=b'/mcp', method=b'POST'):
        return http_request(method, target, [(b'Host', b'127.0.0.1:7100'), (b'Authorization', b'Bearer ' + MCP_TOKEN),
                                             (b'Content-Type', b'application/json'), *headers], body)

    tools = ['workspace_status', 'workspace_diff', 'timeline_log', 'create_checkpoint', 'restore_checkpoint',
             'repo_git', 'get_library_source', 'excavator_add', 'wiki', 'push', 'pull', 'list_issues', 'pr_diff']
    bodies = [b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
              b'"capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}}',
              b'{"jsonrpc":"2.0","method":"notifications/initialized"}', b'{"jsonrpc":"2.0","id":"a","method":"ping"}',
              b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}', b'{"jsonrpc":"2.0","id":3,"method":"nope"}',
              b'[{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","id":9,'
              b'"result":{}},{"id":4},7]', b'[]', b'[{"jsonrpc":"2.0","id":1,"method":"initialize"}]',
              b'{"jsonrpc":"2.0","id":5,"result":{}}', b'{"jsonrpc":"2.0","id":null,"method":"ping"}', b'x', b'"x"',
              b'{"jsonrpc":"2.0","id":6,"method":"tools/call"}',
              b'{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nothing"}}']
    for tool in tools:
        bodies.append(b'{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"' + tool.encode() +
                      b'","arguments":{"directory":"/tmp/nowhere","args":["log","-1"],"checkpoint_id":"c1",'
                      b'"library":"left-pad","version":"1.3.0","title":"t","description":"d"}}}')
    # The review and check tools, with their arguments whole, cut short and of the wrong kinds.
    review_calls = [
        (b'create_pr_comment', b'{"directory":"/tmp/nowhere","path":"src/a.rs","line":12,"body":"Fix this",'
                               b'"side":"RIGHT","is_issue":false}'),
        (b'create_pr_comment', b'{"directory":"/tmp/nowhere","path":"src/a.rs","line":"12","body":"b"}'),
        (b'create_pr_comment', b'{"directory":"/tmp/nowhere","path":"a","line":9223372036854775807,"body":""}'),
        (b'reply_to_pr_thread', b'{"directory":"/tmp/nowhere","thread_id":"PRRT_kwDO1","body":"Done","status":"ready"}'),
        (b'reply_to_pr_thread', b'{"directory":"/tmp/nowhere","thread_id":"7","body":" ","status":"approved"}'),
        (b'reply_to_pr_thread', b'{"directory":"/tmp/nowhere","thread_id":"7","body":"x","status":"closed"}'),
        (b'reply_to_pr_thread', b'{"directory":"/tmp/nowhere","thread_id":"7","body":"x","status":null}'),
        (b'edit_pr_comment', b'{"directory":"/tmp/nowhere","thread_id":"d1","comment_id":"+42","body":"new text"}'),
        (b'edit_pr_comment', b'{"directory":"/tmp/nowhere","thread_id":"d1"}'),
        (b'list_checks', b'{"directory":"/tmp/nowhere","name":"build"}'),
        (b'list_checks', b'{"directory":"/tmp/nowhere","name":null}'),
        (b'list_checks', b'{"directory":7}'),
        (b'get_review_threads', b'{"directory":"/tmp/nowhere"}'),
    ]
    for tool, arguments in review_calls:
        bodies.append(b'{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"' + tool +
                      b'","arguments":' + arguments + b'}}')
    for data in test_literals('mcp', keep=lambda d: b'jsonrpc' in d and d[:1] in (b'{', b'[')):
        bodies.append(data)
    for body in bodies:
        write('mcp_endpoint', post(body))
    write('mcp_endpoint', post(bodies[2]) + post(bodies[3]))
    write('mcp_endpoint', post(bodies[2], [(b'Origin', b'http://localhost:3000')]))
    write('mcp_endpoint', post(bodies[2], [(b'Origin', b'https://evil.example')]))
    write('mcp_endpoint', post(bodies[2], target=b'/other'))
    write('mcp_endpoint', post(bodies[2], method=b'GET'))
    write('mcp_endpoint', http_request(b'POST', b'/mcp/', [(b'Authorization', b'bearer  wrong')], bodies[2]))
    write('mcp_endpoint', b'POST /mcp HTTP/1.1\r\nAuthorization: Bearer ' + MCP_TOKEN +
          b'\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{"jso\r\n1b\r\nnrpc":"2.0","id":1,"method":"ping"}\r\n0\r\n\r\n')
    write('mcp_endpoint', b'POST /mcp HTTP/1.1\r\nAuthorization: Bearer ' + MCP_TOKEN +
          b'\r\nContent-Length: 99999999\r\n\r\n{}')


def main():
    proxy_seeds()
    mcp_seeds()
    semantic_seeds()
    web_remote_seeds()
    dns_seeds()
    git_seeds()
    recording_seeds()
    agent_seeds()


if __name__ == '__main__':
    main()
