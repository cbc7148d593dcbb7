#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that read forges', trackers',
the object store's and the share relay's answers, and legacy workspace
deltas, from the string literals of those readers' tests (parts joined with
the separator of fuzz_input.hpp, as make_seeds.py does)."""
import sys

sys.dont_write_bytecode = True
from make_seeds import SEPARATOR, test_literals, write  # noqa: E402


def json_like(data):
    text = data.strip()
    return text[:1] in (b'{', b'[')


def delta_seeds():
    texts = list(test_literals('workspace_delta'))
    patches = [d for d in texts if d.startswith((b'@@', b'--- ', b'diff '))]
    bodies = [d for d in texts if b'\n' in d and not d.startswith((b'@@', b'--- '))][:40]
    for data in texts:
        if json_like(data) or data.startswith((b'@@', b'--- ')):
            write('workspace_delta', data)
    for i, patch in enumerate(patches):
        for body in bodies[i % max(len(bodies), 1):][:3]:
            write('workspace_delta', patch + SEPARATOR + body + SEPARATOR + b'a.py')
    for data in texts:
        if json_like(data) and b'"Modify"' in data:
            for body in bodies[:4]:
                write('workspace_delta', data + SEPARATOR + body + SEPARATOR + b'm.rs')


def answer_seeds():
    for data in test_literals('trackers', keep=json_like):
        write('tracker_answers', data)
    for data in test_literals('forge', keep=json_like):
        write('forge_answers', data)
    for data in test_literals('forge', keep=lambda d: b'rel="next"' in d or d.startswith((b'diff --git', b'@@'))):
        write('forge_answers', b'{}' + SEPARATOR + data)
    write('forge_answers', b'[]' + SEPARATOR + b'<https://api.example.test/repos/o/r/pulls?page=2>; rel="next", '
                          b'<https://api.example.test/repos/o/r/pulls?page=9>; rel="last"')
    write('forge_answers', b'{}' + SEPARATOR + b'\n'.join(b'line %d' % i for i in range(120)))
    for data in test_literals('storage', keep=lambda d: b'<' in d):
        write('s3_answers', data)


def share_seeds():
    for data in test_literals('sharing', keep=json_like):
        write('share_frames', b'guest-1' + SEPARATOR + data)
    for data in (b'{"type":"JoinOk","session_info":{"host_display_name":"Host","can_write":true,"guest_id":"g"}}',
                 b'{"type":"Error","message":"Invalid invite"}', b'{"type":"RequestWrite"}',
                 b'{"type":"GuestJoined","guest_id":"g","display_name":"Guest"}',
                 b'wss://relay.example.test:8443/ws', b'00ff' * 32, b'\x03\0\0\0\x01g' + b'\0' * 40,
                 b'\x01' + b'\0' * 40, b'\0\0\0\x07guest-1' + b'\0' * 28):
        write('share_frames', b'guest-1' + SEPARATOR + data)


def migration_seeds():
    manifests = [d for d in test_literals('migration', keep=json_like)]
    deltas = [d for d in test_literals('workspace_delta', keep=json_like) if b'operations' in d][:20]
    rows = [b'c1\nc2\tc1\nc3\tc2\n', b'c1\tc3\nc2\tc1\nc3\tc2\n', b'b\ta\na\nd\tb\nc\tb\n', b'x\tx\n']
    for i, manifest in enumerate(manifests):
        write('migration_readers', manifest + SEPARATOR + (deltas[i % len(deltas)] if deltas else b'') + SEPARATOR
              + rows[i % len(rows)])
    for path in (b'checkpoints/m.json', b'checkpoints/out/x', b'../beside/x', b'/etc/passwd', b'a/../../b'):
        write('migration_readers', b'{"workspace_delta_artifact":{"artifact_path":"' + path + b'"}}' + SEPARATOR
              + (deltas[0] if deltas else b'') + SEPARATOR + rows[0])
    for row in rows:
        write('migration_readers', SEPARATOR + b'\0' * 64 + SEPARATOR + row)
    # The sync backend's node times and keys.
    for answer in (b'1767312000000.5', b'{"_id":"n1","_creationTime":1767312000123.25}', b'-62167219200000',
                   b'253402300799999', b'253402300800000', b'-1e300', b'9.3e18', b'0', b'\0\0\0\0\0\0\xf8\x7f',
                   b'QUJD', b'QUI=', b'QR==', b'QQ==', b'QUJDRA==', b'Zm9v YmFy', b'QUJD\n', b'=', b'A==='):
        write('migration_readers', answer)
    write('migration_readers', b'{"type":"MutationResponse","requestId":1,"success":true,"result":{"ok":1}}\n'
                               b'{"type":"MutationResponse","requestId":9,"success":false,"result":"Boom"}\n'
                               b'{"type":"Transition","endVersion":{"identity":1},"modifications":[{"type":'
                               b'"QueryUpdated","queryId":2,"value":[7]},{"type":"QueryFailed","queryId":3,'
                               b'"errorMessage":"m","errorData":{"code":"X"}},{"type":"QueryUpdated","queryId":7}]}\n'
                               b'{"type":"AuthError","error":"bad token"}\n{"type":"FatalError"}')


def main():
    migration_seeds()
    delta_seeds()
    answer_seeds()
    share_seeds()


if __name__ == '__main__':
    main()
