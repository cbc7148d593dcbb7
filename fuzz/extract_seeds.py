#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs from the string literals of the tests.

Every raw string and every quoted string in tests/ that looks like JSON (an
object or array) goes to fuzz/seeds/json, every one that looks like YAML (a
key and a colon, or a list item) to fuzz/seeds/yaml. File names are the
content's digest, so running it again adds only new cases.
"""
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
RAW = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)
QUOTED = re.compile(r'(?<![A-Za-z0-9_\'])"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', '0': '\0', '"': '"', "'": "'", '\\': '\\'}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '\\' and i + 1 < len(text):
            n = text[i + 1]
            if n == 'x':
                m = re.match(r'[0-9a-fA-F]{1,2}', text[i + 2:])
                if m:
                    out.append(chr(int(m.group(0), 16)))
                    i += 2 + len(m.group(0))
                    continue
            out.append(ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return ''.join(out).encode('latin-1', errors='ignore')


def literals(source):
    for m in RAW.finditer(source):
        yield m.group(2).encode()
    stripped = RAW.sub('', source)
    for m in QUOTED.finditer(stripped):
        yield unescape(m.group(1))


def main():
    out = {name: ROOT / 'fuzz' / 'seeds' / name for name in ('json', 'yaml')}
    for folder in out.values():
        folder.mkdir(parents=True, exist_ok=True)
    for path in sorted((ROOT / 'tests').rglob('*.cpp')):
        for data in literals(path.read_text(errors='replace')):
            text = data.strip()
            if len(text) < 2 or len(data) > 4096:
                continue
            kinds = []
            if text[:1] in (b'{', b'['):
                kinds += ['json', 'yaml']
            elif re.search(rb'^\s*(- |[\w"\'.-]+:( |$))', data, re.M):
                kinds.append('yaml')
            for kind in kinds:
                name = hashlib.sha1(data).hexdigest()[:16]
                (out[kind] / name).write_bytes(data)


if __name__ == '__main__':
    main()
