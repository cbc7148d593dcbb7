// An S3-compatible store on 127.0.0.1 for the storage tests and the upload
// benchmark: `node server.js <folder> <bucket>...` keeps its objects under
// <folder>, creates the buckets, prints {"port": N} once it listens and
// stops when its standard input closes (its parent went away).
//
// The store itself does not check Signature Version 4, so this front checks
// every signed request first (the Authorization header and pre-signed
// addresses alike) against the one key pair S3RVER / S3RVER, and answers a
// wrong signature or an expired address with 403 as S3 does.
'use strict';

const crypto = require('crypto');
const http = require('http');
const S3rver = require('s3rver');

const SECRETS = { S3RVER: 'S3RVER' };

function encode(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function hmac(key, text) {
  return crypto.createHmac('sha256', key).update(text).digest();
}

function sha256Hex(text) {
  return crypto.createHash('sha256').update(text).digest('hex');
}

// The canonical query: every pair decoded, encoded again, sorted by name.
function canonicalQuery(rawQuery, skip) {
  if (!rawQuery) return '';
  return rawQuery
    .split('&')
    .filter((pair) => pair.length > 0)
    .map((pair) => {
      const at = pair.indexOf('=');
      const name = decodeURIComponent(at < 0 ? pair : pair.slice(0, at));
      const value = at < 0 ? '' : decodeURIComponent(pair.slice(at + 1).replace(/\+/g, '%20'));
      return [name, value];
    })
    .filter(([name]) => name !== skip)
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : 1))
    .map(([name, value]) => encode(name) + '=' + encode(value))
    .join('&');
}

function signature(secret, day, region, service, stringToSign) {
  const key = hmac(hmac(hmac(hmac('AWS4' + secret, day), region), service), 'aws4_request');
  return hmac(key, stringToSign).toString('hex');
}

// Null when the request is unsigned or rightly signed, else [code, message].
function checkSignature(req) {
  const [path, rawQuery = ''] = req.url.split('?', 2);
  const auth = req.headers.authorization;
  const presigned = /(^|&)X-Amz-Algorithm=/.test(rawQuery);
  if (!auth && !presigned) return null;
  let credential, signedHeaders, given, stamp, payloadHash, query;
  if (auth) {
    const match = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]+)$/.exec(auth);
    if (!match) return ['AccessDenied', 'Unsupported Authorization header'];
    [, credential, signedHeaders, given] = match;
    stamp = req.headers['x-amz-date'];
    payloadHash = req.headers['x-amz-content-sha256'];
    if (!payloadHash) return ['InvalidRequest', 'Missing x-amz-content-sha256'];
    query = canonicalQuery(rawQuery, null);
  } else {
    const params = new URLSearchParams(rawQuery);
    credential = params.get('X-Amz-Credential');
    signedHeaders = params.get('X-Amz-SignedHeaders');
    given = params.get('X-Amz-Signature');
    stamp = params.get('X-Amz-Date');
    const expires = Number(params.get('X-Amz-Expires'));
    if (!(expires >= 0 && expires <= 604800)) return ['AuthorizationQueryParametersError', 'X-Amz-Expires out of range'];
    const signedAt = Date.UTC(+stamp.slice(0, 4), +stamp.slice(4, 6) - 1, +stamp.slice(6, 8), +stamp.slice(9, 11),
                              +stamp.slice(11, 13), +stamp.slice(13, 15));
    if (Date.now() > signedAt + expires * 1000) return ['AccessDenied', 'Request has expired'];
    payloadHash = 'UNSIGNED-PAYLOAD';
    query = canonicalQuery(rawQuery, 'X-Amz-Signature');
  }
  const [accessKey, day, region, service] = credential.split('/');
  const secret = SECRETS[accessKey];
  if (secret === undefined) {
    return ['InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  }
  const names = signedHeaders.split(';');
  const headers = names.map((name) => name + ':' + String(req.headers[name] || '').trim().replace(/ +/g, ' ') + '\n');
  const canonical = [req.method, path, query, headers.join(''), signedHeaders, payloadHash].join('\n');
  const scope = [day, region, service, 'aws4_request'].join('/');
  const toSign = ['AWS4-HMAC-SHA256', stamp, scope, sha256Hex(canonical)].join('\n');
  if (signature(secret, day, region, service, toSign) !== given) {
    return ['SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  return null;
}

async function main() {
  const [directory, ...buckets] = process.argv.slice(2);
  if (!directory) {
    process.stderr.write('usage: server.js <folder> <bucket>...\n');
    process.exit(2);
  }
  const store = new S3rver({
    silent: true,
    directory,
    vhostBuckets: false,
    configureBuckets: buckets.map((name) => ({ name })),
  });
  await store.configureBuckets();
  const answer = store.callback();
  const server = http.createServer((req, res) => {
    const refused = checkSignature(req);
    if (!refused) return answer(req, res);
    req.resume();
    res.writeHead(403, { 'Content-Type': 'application/xml' });
    res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${refused[0]}</Code>` +
            `<Message>${refused[1]}</Message></Error>`);
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  });
  process.stdin.on('end', () => server.close(() => process.exit(0)));
  process.stdin.resume();
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
