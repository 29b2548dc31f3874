// A tus 1.0 server for the tests of tus.js: @tus/server with @tus/file-store on 127.0.0.1 at an
// ephemeral port, creating uploads at /files/ and storing each as DIRECTORY/ID.
//
//   node tus-server.js DIRECTORY [TOKEN]
//
// With TOKEN, a request without "Authorization: Bearer TOKEN" is refused with 401. Prints
// {"port":N} once it listens. The tests' own routes:
//   GET /__requests   one line per tus request so far: "METHOD PATH", and for a PATCH
//                     " offset=N received=M": its Upload-Offset and the bytes the store took of it
//   POST /__stall?after=N
//                     the store keeps the next PATCH's first N bytes and drops the rest, and the
//                     PATCH is answered only once its client has gone (the client stalls)
//   GET /__stalled    "yes" while a PATCH is held so, else "no"
// Ends when its standard input closes, or on a signal.
'use strict';

const http = require('http');
const stream = require('stream');
const { Server } = require('@tus/server');
const { FileStore } = require('@tus/file-store');

const [directory, token] = process.argv.slice(2);

const requests = [];  // {line, patch: {offset, received}?}
let stallAfter = null;  // armed by /__stall for the next PATCH
let nextStall = null;   // that PATCH's {limit, release}
let stalled = false;

// The file store, with the bytes of each write counted, and held back after a limit when a stall
// is armed.
class CountingFileStore extends FileStore {
  write(readable, id, offset) {
    const entry = requests.findLast((request) => request.patch && request.patch.id === id);
    const stall = nextStall;
    nextStall = null;
    let received = 0;
    let released = false;
    let heldEnd = null;
    if (stall) {
      stall.release = () => {
        released = true;
        stalled = false;
        if (heldEnd) heldEnd();
      };
    }
    const counter = new stream.Transform({
      transform(chunk, encoding, callback) {
        const taken = stall ? Math.max(0, Math.min(chunk.length, stall.limit - received)) : chunk.length;
        received += taken;
        if (entry) entry.patch.received = received;
        if (stall && received >= stall.limit && !released) stalled = true;
        // The bytes after the limit are read, so that the client's leaving is seen, and dropped.
        callback(null, taken > 0 ? chunk.subarray(0, taken) : undefined);
      },
      // A stalled request's write ends only once its client has gone.
      flush(callback) {
        if (!stall || released || received < stall.limit) return callback();
        heldEnd = callback;
        return undefined;
      },
    });
    stream.pipeline(readable, counter, () => {});
    return super.write(counter, id, offset);
  }
}

const tus = new Server({
  path: '/files',
  datastore: new CountingFileStore({ directory }),
  async onIncomingRequest(request) {
    if (token && request.headers.authorization !== 'Bearer ' + token) {
      throw { status_code: 401, body: 'Unauthorized\n' };
    }
  },
  // Said in the log, for a test that fails.
  onResponseError(request, response, error) {
    process.stderr.write(request.method + ' ' + request.url + ': ' + (error && (error.stack || error.body || error)) + '\n');
  },
});

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://localhost');
  if (url.pathname === '/__requests') {
    response.end(requests.map((entry) => entry.line +
      (entry.patch ? ' offset=' + entry.patch.offset + ' received=' + entry.patch.received : '')).join('\n'));
    return;
  }
  if (url.pathname === '/__stall') {
    stallAfter = Number(url.searchParams.get('after'));
    response.end();
    return;
  }
  if (url.pathname === '/__stalled') {
    response.end(stalled ? 'yes' : 'no');
    return;
  }
  const entry = { line: request.method + ' ' + request.url };
  if (request.method === 'PATCH') {
    entry.patch = { id: url.pathname.split('/').pop(), offset: request.headers['upload-offset'], received: 0 };
    if (stallAfter !== null) {
      const stall = { limit: stallAfter, release: null };
      stallAfter = null;
      nextStall = stall;
      request.socket.once('close', () => stall.release && stall.release());
    }
  }
  requests.push(entry);
  tus.handle(request, response);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
