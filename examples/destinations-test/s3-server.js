// An S3-compatible server for the tests of s3.js: s3rver on 127.0.0.1 at an ephemeral port, with
// one bucket, behind a check of every request's Signature Version 4. s3rver knows one access key
// only, its built-in S3RVER (whose secret is S3RVER too): a request with any other access key id
// is refused with 403 InvalidAccessKeyId. It never checks a Signature Version 4, so any signature
// with that id passes; each request's signature is therefore computed again here with aws4 from
// SECRET and compared.
//
//   node s3-server.js DIRECTORY BUCKET SECRET
//
// Prints {"port":N} once it listens. GET /__signature-checks answers one line per request seen so
// far: "ok METHOD PATH" or "mismatch METHOD PATH: what differs". Ends when its standard input
// closes, or on a signal.
'use strict';

const http = require('http');
const aws4 = require('aws4');
const S3rver = require('s3rver');

const [directory, bucket, secretAccessKey] = process.argv.slice(2);

const kAuthorization =
  /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$/;

function checkSignature(request) {
  const received = kAuthorization.exec(request.headers.authorization || '');
  if (!received) return 'no Signature Version 4 authorization: ' + (request.headers.authorization || 'none');
  const [, accessKeyId, , region, signedHeaders, signature] = received;
  const headers = {};
  for (const name of signedHeaders.split(';')) {
    if (request.headers[name] === undefined) return 'the signed header ' + name + ' was not sent';
    headers[name] = request.headers[name];
  }
  const signed = aws4.sign(
    { method: request.method, host: request.headers.host, path: request.url, service: 's3', region, headers },
    { accessKeyId, secretAccessKey },
  );
  const expected = kAuthorization.exec(signed.headers.Authorization);
  if (expected[4] !== signedHeaders) return 'signed headers ' + signedHeaders + ', expected ' + expected[4];
  if (expected[5] !== signature) return 'signature ' + signature + ', expected ' + expected[5];
  return null;
}

async function main() {
  const s3rver = new S3rver({
    directory,
    silent: true,
    // Virtual-host requests arrive as BUCKET.s3.localhost.
    serviceEndpoint: 'localhost',
    configureBuckets: [{ name: bucket }],
  });
  await s3rver.configureBuckets();
  const handle = s3rver.callback();
  const checks = [];
  const server = http.createServer((request, response) => {
    if (request.url === '/__signature-checks') {
      response.end(checks.join('\n'));
      return;
    }
    // The test's own reads of what was stored are anonymous GETs; everything else is checked.
    if (request.method !== 'GET' || request.headers.authorization) {
      const mismatch = checkSignature(request);
      checks.push((mismatch ? 'mismatch ' : 'ok ') + request.method + ' ' + request.url + (mismatch ? ': ' + mismatch : ''));
    }
    handle(request, response);
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack) + '\n');
  process.exit(1);
});
