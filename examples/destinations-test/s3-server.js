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
//
// Multipart uploads are s3rver's, with what it leaves out done here as S3 does it: a completion
// whose parts are out of order, whose ETags are not those of the parts stored, or whose parts but
// the last are under 5 MiB is refused (InvalidPartOrder, InvalidPart, EntityTooSmall); DELETE
// ?uploadId aborts an upload, and GET /BUCKET?uploads lists those not finished (anonymously too).
// POST /__fail-part?number=N makes every upload of part N fail with 500 InternalError; GET
// /__parts-in-flight answers the most part uploads that were in flight at once.
//
// A presigned request (its signature in the query: X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date,
// X-Amz-Expires, X-Amz-SignedHeaders, X-Amz-Signature) is checked the same way and, as S3 does,
// refused with 403 when it does not match (SignatureDoesNotMatch) or has expired (AccessDenied).
// POST /__clock?ahead=SECONDS judges expiry as if the clock were that far ahead, so that a test
// sees a link expire without waiting. POST /__private makes the bucket private: an anonymous GET
// of an object, signed neither way, is then refused with 403 AccessDenied.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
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

const kLongestExpirySeconds = 7 * 24 * 60 * 60;

// A presigned request's check: null when it may be served, else [status, code, what differs].
function checkQuerySignature(request, now) {
  const [pathname, rawQuery = ''] = request.url.split('?');
  const query = new URLSearchParams(rawQuery);
  for (const name of ['X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires', 'X-Amz-SignedHeaders', 'X-Amz-Signature']) {
    if (!query.has(name)) return [400, 'AuthorizationQueryParametersError', name + ' is missing'];
  }
  const credential = /^([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request$/.exec(query.get('X-Amz-Credential'));
  const date = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(query.get('X-Amz-Date'));
  const expires = query.get('X-Amz-Expires');
  if (!credential || !date || !/^\d+$/.test(expires) || Number(expires) > kLongestExpirySeconds) {
    return [400, 'AuthorizationQueryParametersError', 'malformed X-Amz-Credential, X-Amz-Date or X-Amz-Expires'];
  }
  const [, accessKeyId, , region] = credential;
  const headers = {};
  for (const name of query.get('X-Amz-SignedHeaders').split(';')) {
    if (request.headers[name] === undefined) return [403, 'SignatureDoesNotMatch', 'the signed header ' + name + ' was not sent'];
    headers[name] = request.headers[name];
  }
  // Signed again from everything but the signature; aws4 keeps the X-Amz-Date and X-Amz-Expires given.
  const unsigned = rawQuery.split('&').filter((pair) => !pair.startsWith('X-Amz-Signature=')).join('&');
  const signed = aws4.sign(
    { method: request.method, host: request.headers.host, path: pathname + '?' + unsigned, service: 's3', region, headers,
      signQuery: true },
    { accessKeyId, secretAccessKey },
  );
  const expected = new URLSearchParams(signed.path.split('?')[1]);
  for (const name of ['X-Amz-Credential', 'X-Amz-SignedHeaders', 'X-Amz-Signature']) {
    if (expected.get(name) !== query.get(name)) {
      return [403, 'SignatureDoesNotMatch', name + ' ' + query.get(name) + ', expected ' + expected.get(name)];
    }
  }
  const signedAt = Date.UTC(date[1], date[2] - 1, date[3], date[4], date[5], date[6]);
  if (now > signedAt + Number(expires) * 1000) return [403, 'AccessDenied', 'Request has expired'];
  return null;
}

const kSmallestPartBytes = 5 * 1024 * 1024;

function s3Error(response, status, code, message) {
  response.statusCode = status;
  response.setHeader('Content-Type', 'application/xml');
  response.end('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>' + code + '</Code><Message>' + message +
               '</Message></Error>');
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks)));
    request.on('error', reject);
  });
}

// The request again with its body read already, for s3rver to read.
function replayed(request, body) {
  const copy = new http.IncomingMessage(request.socket);
  for (const name of ['method', 'url', 'headers', 'rawHeaders', 'httpVersion', 'httpVersionMajor', 'httpVersionMinor']) {
    copy[name] = request[name];
  }
  // Complete, so that its end does not destroy the connection as if the client had left.
  copy.complete = true;
  copy.push(body);
  copy.push(null);
  return copy;
}

// The completion's parts, checked as S3 checks them against the parts stored; a sentence on failure.
function checkCompletion(uploadDirectory, document) {
  const parts = [...document.matchAll(/<Part>([\s\S]*?)<\/Part>/g)].map((match) => ({
    number: Number((/<PartNumber>(\d+)<\/PartNumber>/.exec(match[1]) || [])[1]),
    etag: ((/<ETag>([^<]*)<\/ETag>/.exec(match[1]) || [])[1] || '').replace(/&quot;|"/g, ''),
  }));
  if (parts.length === 0) return ['MalformedXML', 'no parts'];
  for (let i = 0; i < parts.length; i++) {
    if (i > 0 && parts[i].number <= parts[i - 1].number) return ['InvalidPartOrder', 'parts out of order'];
    const stored = path.join(uploadDirectory, String(parts[i].number));
    if (!fs.existsSync(stored) || fs.readFileSync(stored + '.md5', 'utf8') !== parts[i].etag) {
      return ['InvalidPart', 'part ' + parts[i].number + ' is not stored with that ETag'];
    }
    if (i < parts.length - 1 && fs.statSync(stored).size < kSmallestPartBytes) {
      return ['EntityTooSmall', 'part ' + parts[i].number + ' is smaller than 5 MiB'];
    }
  }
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
  const uploads = s3rver.store.getResourcePath(bucket, undefined, 'uploads');
  const checks = [];
  let failingPart = null;
  let partsInFlight = 0;
  let mostPartsInFlight = 0;
  let clockAheadMilliseconds = 0;
  let privateBucket = false;
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://localhost');
    if (url.pathname === '/__signature-checks') {
      response.end(checks.join('\n'));
      return;
    }
    if (url.pathname === '/__fail-part') {
      failingPart = url.searchParams.get('number');
      response.end();
      return;
    }
    if (url.pathname === '/__parts-in-flight') {
      response.end(String(mostPartsInFlight));
      return;
    }
    if (url.pathname === '/__clock') {
      clockAheadMilliseconds = Number(url.searchParams.get('ahead')) * 1000;
      response.end();
      return;
    }
    if (url.pathname === '/__private') {
      privateBucket = true;
      response.end();
      return;
    }
    if (url.searchParams.has('X-Amz-Algorithm')) {
      const refused = checkQuerySignature(request, Date.now() + clockAheadMilliseconds);
      checks.push((refused ? 'refused ' : 'ok ') + request.method + ' ' + url.pathname + (refused ? ': ' + refused[2] : ''));
      if (refused) {
        await readBody(request);
        s3Error(response, refused[0], refused[1], refused[2]);
        return;
      }
    } else if (request.method === 'GET' && !request.headers.authorization && privateBucket) {
      s3Error(response, 403, 'AccessDenied', 'Access Denied');
      return;
    } else if (request.method !== 'GET' || request.headers.authorization) {
      // The test's own reads of what was stored are anonymous GETs; everything else is checked.
      const mismatch = checkSignature(request);
      checks.push((mismatch ? 'mismatch ' : 'ok ') + request.method + ' ' + request.url + (mismatch ? ': ' + mismatch : ''));
    }
    const uploadId = url.searchParams.get('uploadId');
    const uploadDirectory = uploadId && /^[0-9a-f]+$/.test(uploadId) ? path.join(uploads, uploadId) : null;
    if (request.method === 'GET' && url.pathname === '/' + bucket && url.searchParams.has('uploads')) {
      const open = fs.existsSync(uploads) ? fs.readdirSync(uploads) : [];
      response.setHeader('Content-Type', 'application/xml');
      response.end('<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult><Bucket>' + bucket + '</Bucket>' +
                   open.map((id) => '<Upload><Key>' + fs.readFileSync(path.join(uploads, id, 'key'), 'utf8') +
                                    '</Key><UploadId>' + id + '</UploadId></Upload>').join('') +
                   '</ListMultipartUploadsResult>');
      return;
    }
    if (uploadId && !(uploadDirectory && fs.existsSync(uploadDirectory))) {
      await readBody(request);
      s3Error(response, 404, 'NoSuchUpload', 'The specified upload does not exist.');
      return;
    }
    if (request.method === 'DELETE' && uploadId) {
      fs.rmSync(uploadDirectory, { recursive: true });
      response.statusCode = 204;
      response.end();
      return;
    }
    if (request.method === 'PUT' && uploadId) {
      partsInFlight++;
      mostPartsInFlight = Math.max(mostPartsInFlight, partsInFlight);
      response.on('close', () => partsInFlight--);
      if (url.searchParams.get('partNumber') === failingPart) {
        await readBody(request);
        s3Error(response, 500, 'InternalError', 'We encountered an internal error. Please try again.');
        return;
      }
    }
    if (request.method === 'POST' && uploadId) {
      const body = await readBody(request);
      const refused = checkCompletion(uploadDirectory, body.toString('utf8'));
      if (refused) {
        s3Error(response, 400, refused[0], refused[1]);
        return;
      }
      handle(replayed(request, body), response);
      return;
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
