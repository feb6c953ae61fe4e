'use strict';
// Our side of the differential test: the real binary on a loopback port, with a run log of
// numbered lines, so that the answer to "/logs?n=K" has K lines and tells which request it
// answers.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

/// Lines of the run log: as many as "/logs" ever sends, so that n=K always gives K lines.
const kLogLines = 1000;
/// Each log line, its line feed included, has this many bytes, so that a length tells K too.
const kLogLineBytes = 6;

function runLog() {
  let text = '';
  for (let i = 1; i <= kLogLines; ++i) text += 'l' + String(i).padStart(4, '0') + '\n';
  return text;
}

/// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/// Starts `binary` serving an empty package and the numbered run log; resolves to
/// {port, stop()}. Tries a few ports, since a free port can be taken before the server binds.
async function startOurServer(binary) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cfs-differential-'));
  const log = path.join(dir, 'run.log');
  fs.writeFileSync(log, runLog());
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    const child = childProcess.spawn(
        binary, ['-listen', `127.0.0.1:${port}`, '-pkg', path.join(dir, 'pkg'), '-log', log],
        {stdio: ['ignore', 'ignore', 'pipe']});
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    let exited = false;
    child.once('exit', () => { exited = true; });
    child.once('error', () => { exited = true; });
    // The server and its files go with the driver, however the driver ends.
    const stop = () => {
      if (!exited) child.kill('SIGKILL');
      fs.rmSync(dir, {recursive: true, force: true});
    };
    process.once('exit', stop);
    for (let i = 0; i < 2000 && !exited; ++i) {
      if (await accepts(port)) return {port, stderr: () => stderr, alive: () => !exited, stop};
      await sleep(5);
    }
    if (!exited) child.kill('SIGKILL');
  }
  throw new Error('our server did not start');
}

function headerOf(headers, name) {
  for (const [key, value] of headers) if (key.toLowerCase() === name) return value;
  return undefined;
}

/// Splits what our server sent on one connection into replies. Each reply:
/// {status, headers, body, closes, refusal, truncated}. `truncated`: the reply declares a
/// body that it does not carry, as a reply to HEAD does. `closes`: the reply says the
/// connection ends after it; `refusal`: the HTTP layer refused the request (a 4xx other than
/// 404, or a 5xx). Bytes that form no reply head are returned in `rest`.
function splitReplies(bytes) {
  const replies = [];
  let at = 0;
  while (at < bytes.length) {
    const headEnd = bytes.indexOf('\r\n\r\n', at);
    if (headEnd < 0 || !/^HTTP\/1\.[01] \d{3}/.test(bytes.slice(at, at + 12))) break;
    const lines = bytes.slice(at, headEnd).split('\r\n');
    const version = lines[0].slice(0, 8);
    const status = Number(lines[0].slice(9, 12));
    const headers = lines.slice(1).map((line) => {
      const colon = line.indexOf(':');
      return [line.slice(0, colon), line.slice(colon + 1).trim()];
    });
    at = headEnd + 4;
    let body = '';
    let truncated = false;
    const length = headerOf(headers, 'content-length');
    if (headerOf(headers, 'transfer-encoding') === 'chunked') {
      for (;;) {
        const lineEnd = bytes.indexOf('\r\n', at);
        if (lineEnd < 0) { truncated = true; at = bytes.length; break; }
        const size = parseInt(bytes.slice(at, lineEnd), 16);
        at = lineEnd + 2;
        if (size === 0) { at += 2; break; }
        body += bytes.slice(at, at + size);
        at += size + 2;
      }
    } else if (length !== undefined) {
      // A reply to HEAD declares a length without sending the body: it is followed at once by
      // the next reply or by the end. No body of ours starts like a status line.
      const next = bytes.slice(at, at + 7);
      const headless = next === 'HTTP/1.' || bytes.length - at < Number(length);
      body = headless ? '' : bytes.slice(at, at + Number(length));
      truncated = headless && Number(length) > 0;
      at += body.length;
    } else {
      body = bytes.slice(at);
      at = bytes.length;
    }
    const connection = (headerOf(headers, 'connection') || '').toLowerCase();
    const closes = version === 'HTTP/1.1' ? connection === 'close' : connection !== 'keep-alive';
    const refusal = (status >= 400 && status !== 404);
    replies.push({status, headers, body, closes, refusal, truncated});
  }
  return {replies, rest: bytes.slice(at)};
}

/// Which request a reply answers: K for the lines of "/logs?n=K", '*' for any other answer.
function replyId(reply) {
  const type = headerOf(reply.headers, 'content-type') || '';
  if (reply.status !== 200 || !type.startsWith('text/plain')) return '*';
  const length = headerOf(reply.headers, 'content-length');
  if (reply.truncated && length !== undefined) return Number(length) / kLogLineBytes;
  return reply.body.split('\n').length - 1;
}

/// Sends `bytes` on a fresh connection. With `endAfter` the sending side is shut at once;
/// without it, it is shut when the server has closed the connection or `waitMs` has passed.
/// `onConnect` is given the local port. Resolves to {bytes, closedFirst, timedOut}: everything
/// received, whether the server closed the connection before the stream ended, and whether
/// the exchange was cut off after `timeoutMs`.
function exchange(port, bytes, {endAfter = true, waitMs = 0, onConnect = () => {},
  timeoutMs = 20000} = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    let closedFirst = false;
    let ended = false;
    let timer = null;
    let timedOut = false;
    socket.setTimeout(timeoutMs, () => {
      timedOut = true;
      socket.destroy();
    });
    const endStream = () => {
      if (ended) return;
      ended = true;
      clearTimeout(timer);
      socket.end();
    };
    socket.on('connect', () => {
      onConnect(socket.localPort);
      socket.write(Buffer.from(bytes, 'latin1'));
      if (endAfter) endStream();
      else timer = setTimeout(endStream, waitMs);
    });
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => {
      if (!ended) closedFirst = true;
      endStream();
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({bytes: Buffer.concat(chunks).toString('latin1'), closedFirst, timedOut});
    });
  });
}

module.exports = {startOurServer, splitReplies, replyId, exchange, kLogLines};
