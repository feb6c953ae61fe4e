'use strict';
// The reference side of the differential test: Node's HTTP server, whose parser is llhttp in
// its strict default mode, records for every connection which requests it parsed (method,
// target, version, body length) and how the connection ended. Nothing here interprets a
// request; each is answered with an empty 200 once its body has been read, so that the next
// request on the connection is parsed as a client would see it.

const http = require('node:http');

// Our server takes request heads of up to 1 MiB + 4 KiB; Node's default is 16 KiB. The same
// limit on both sides keeps a long head from being refused by one side alone. Node counts
// only the bytes of the target and of the field names and values, we count whole lines, so
// the limits are not quite the same; the streams stay far below both, so that neither
// decides.
const kMaxHeadBytes = 1048576 + 4096;

/// What the reference parsed on one connection.
class ConnectionRecord {
  constructor() {
    this.requests = [];  // {method, target, version, keepAlive, bodyBytes, bodyComplete}
    this.error = null;   // llhttp's error code when it refused the bytes, e.g. HPE_INVALID_METHOD
    this.errorAtEnd = false;   // the error only says that the stream ended unfinished
    this.tunnel = false;       // CONNECT or Upgrade handed the connection over: llhttp stops
    this.closed = new Promise((resolve) => { this.resolveClosed = resolve; });
  }
}

/// Starts the reference on 127.0.0.1 and resolves to {port, claim(clientPort), close()};
/// claim resolves to the ConnectionRecord of the connection from that port.
function startReference() {
  // A connection is known by the client's port, which the driver claims while the connection
  // is open, so that a later connection from the same port cannot be taken for it.
  const records = new Map();  // client port -> ConnectionRecord not claimed yet
  const claims = new Map();   // client port -> resolve function of a claim that waits
  const recordOf = new WeakMap();  // socket -> ConnectionRecord
  const server = http.createServer({
    maxHeaderSize: kMaxHeadBytes,
    insecureHTTPParser: false,
    // Node refuses an HTTP/1.1 request without Host by itself, yet parses the requests after
    // it; left to the comparison, the request counts as llhttp reads it.
    requireHostHeader: false,
    // No time-outs: our server has none, and a time-out here would end a connection that the
    // stream under test has left waiting for more bytes.
    headersTimeout: 0,
    requestTimeout: 0,
    keepAliveTimeout: 0,
  });
  server.timeout = 0;
  server.maxRequestsPerSocket = 0;

  server.on('connection', (socket) => {
    const record = new ConnectionRecord();
    recordOf.set(socket, record);
    socket.on('close', () => record.resolveClosed());
    const claim = claims.get(socket.remotePort);
    if (claim) {
      claims.delete(socket.remotePort);
      claim(record);
    } else {
      records.set(socket.remotePort, record);
    }
  });

  const answer = (req, res) => {
    const record = recordOf.get(req.socket);
    const entry = {
      method: req.method,
      target: req.url,
      version: req.httpVersion,
      keepAlive: res.shouldKeepAlive,
      bodyBytes: 0,
      // Set by the parser as soon as the message ends, before any event reports it.
      get bodyComplete() { return req.complete; },
    };
    record.requests.push(entry);
    req.on('data', (chunk) => { entry.bodyBytes += chunk.length; });
    req.on('end', () => {
      res.writeHead(200, {'Content-Length': '0'});
      res.end();
    });
  };
  server.on('request', answer);
  // Node answers an Expect other than 100-continue with 417 by itself, without a 'request'
  // event, unless this is listened to; every parsed request must be recorded.
  server.on('checkExpectation', answer);

  // llhttp hands the rest of the stream after CONNECT, or after a request to switch protocols,
  // over as tunnel bytes and parses no more.
  const tunnel = (req, socket) => {
    const record = recordOf.get(socket);
    record.requests.push({
      method: req.method, target: req.url, version: req.httpVersion,
      keepAlive: false, bodyBytes: 0, bodyComplete: true,
    });
    record.tunnel = true;
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  };
  server.on('connect', tunnel);
  server.on('upgrade', tunnel);

  server.on('clientError', (err, socket) => {
    const record = recordOf.get(socket);
    if (record) {
      record.error = err.code || String(err);
      // Node finishes the parser when the client ends its stream, and an unfinished message
      // then comes back as an error, which is no refusal of any byte.
      record.errorAtEnd = socket.readableEnded;
    }
    if (socket.writable) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    } else {
      socket.destroy();
    }
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        claim: (clientPort) => new Promise((resolveClaim) => {
          const record = records.get(clientPort);
          if (record) {
            records.delete(clientPort);
            resolveClaim(record);
          } else {
            claims.set(clientPort, resolveClaim);
          }
        }),
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

module.exports = {startReference};
