'use strict';
// The streams before mutation: the smuggling table of the hostile-framing end-to-end test,
// the HTTP fuzz corpus (as it is, and with its targets renamed), and random pipelines.

const fs = require('node:fs');
const path = require('node:path');
const {Chunked, Request, Stream, CRLF} = require('./message');

const kCorpusDir = path.join(__dirname, '..', '..', 'fuzz', 'corpus', 'http');

/// A POST for K with `fields` and `body`; `hidden` is the request inside that body.
function post(k, fields, body, hidden = null) {
  const r = new Request({k, method: 'POST', fields, body});
  r.hidden = hidden;
  return r;
}

/// A chunked body of [size, data] pairs written out by hand, changed by `change`.
function chunks(pairs, change = () => {}) {
  const body = Chunked.of(pairs);
  change(body);
  return body;
}

/// A body cut off inside its only chunk: the size line, then `data` and nothing more.
function unfinishedChunk(size, data) {
  return chunks([[size, data]], (c) => {
    c.chunks[0].dataEol = '';
    c.last = null;
  });
}

// The cases of HostileFraming.AnswersNothingHiddenInsideAnotherRequest, with every request
// asking for its own number of lines: 1 the carrier, 2 the hidden one, 3 the next one.
function smugglingTable() {
  const hidden = () => new Request({k: 2});
  const h = hidden().bytes();
  const n = String(h.length);
  const next = () => new Request({k: 3});
  const chunkedPost = (fields, body, inside = null) =>
    post(1, [['Transfer-Encoding', 'chunked'], ...fields], body, inside);
  const lengthPost = (value) => [post(1, [['Content-Length', value]], h, hidden())];
  const empty = () => new Chunked([]);
  const cases = [
    ['Content-Length with Transfer-Encoding',
      [post(1, [['Content-Length', '5'], ['Transfer-Encoding', 'chunked']], empty()), hidden()]],
    ['Transfer-Encoding with a Content-Length that covers a request',
      [chunkedPost([['Content-Length', String(5 + h.length)]], empty()), hidden()]],
    ['repeated equal Content-Length, a request as body',
      [post(1, [['Content-Length', n], ['Content-Length', n]], h, hidden()), next()]],
    ['differing Content-Length',
      [post(1, [['Content-Length', '0'], ['Content-Length', n]], h, hidden())]],
    ['differing Content-Length beside chunked coding',
      [post(1, [['Content-Length', '0'], ['Transfer-Encoding', 'chunked'],
        ['Content-Length', '5']], empty()), hidden()]],
    ['negative Content-Length', lengthPost('-1')],
    ['Content-Length beyond 64 bits', lengthPost('99999999999999999999')],
    ['Content-Length as a list', lengthPost('0, ' + n)],
    ['Content-Length with a sign', lengthPost('+' + n)],
    ['largest Content-Length, left unread', lengthPost('9223372036854775807')],
    ['chunk size longer than 16 digits',
      [chunkedPost([], chunks([['00000000000000001', 'x']])), hidden()]],
    ['chunk size overflowing 64 bits',
      [chunkedPost([], chunks([['10000000000000000', 'x']])), hidden()]],
    ['chunk size beyond 2^63-1', [chunkedPost([], unfinishedChunk('8000000000000000', h),
        hidden())]],
    ['chunk-size line beyond its limit',
      [chunkedPost([], chunks([['1', 'x']], (c) => { c.chunks[0].ext = ';' + 'e'.repeat(5000); })),
        hidden()]],
    ['negative chunk size', [chunkedPost([], unfinishedChunk('-1', h), hidden())]],
    ['a request as chunk data',
      [chunkedPost([], chunks([[h.length.toString(16), h]]), hidden()), next()]],
    ['a request after a GET body',
      [Object.assign(new Request({k: 1, fields: [['Content-Length', n]], body: h}),
          {hidden: hidden()}), next()]],
    ['two Transfer-Encoding fields',
      [chunkedPost([['Transfer-Encoding', 'chunked']], empty()), hidden()]],
    ['chunked not last',
      [post(1, [['Transfer-Encoding', 'chunked, identity']], empty()), hidden()]],
    ['obsolete line folding', [new Request({k: 1, fields: [['X-A', 'a\r\n b']]}), hidden()]],
    ['bare CR inside a field',
      [new Request({k: 1, fields: [['X-A', 'a\rContent-Length: 0']]}), hidden()]],
    ['NUL inside a field', [new Request({k: 1, fields: [['X-A', 'a\0b']]}), hidden()]],
  ];
  const streams = cases.map(([name, requests]) => new Stream('table: ' + name, requests));

  const http10 = post(1, [['Connection', 'keep-alive'], ['Transfer-Encoding', 'chunked'],
    ['Content-Length', n]], h, hidden());
  http10.setVersion('1.0');
  http10.removeFields('Host');
  streams.push(new Stream('table: Transfer-Encoding of HTTP/1.0 ignored for its Content-Length',
      [http10]));

  const folded = post(1, [['Transfer-Encoding', '\r\n chunked']], empty());
  folded.fields[1].sep = ':';
  streams.push(new Stream('table: folded Transfer-Encoding', [folded, hidden()]));

  const crInLine = new Request({k: 1});
  crInLine.line.text = 'GET /logs?n=1\r HTTP/1.1';
  streams.push(new Stream('table: bare CR in the request line', [crInLine, hidden()]));
  const crOnly = new Request({k: 1});
  crOnly.line.eol = crOnly.endEol = '\r';
  crOnly.fields.forEach((f) => { f.eol = '\r'; });
  streams.push(new Stream('table: bare CR as the only line end', [crOnly, hidden()]));
  for (const s of streams) s.origin = 'table';
  return streams;
}

/// Framings that split readers apart where the RFC leaves no choice: chunked coding in
/// HTTP/1.0 and bare LF inside chunked framing, each followed by a request of its own.
function framingEdges() {
  const hidden = () => new Request({k: 2});
  const h = hidden().bytes();
  const http10 = (fields) => {
    const r = post(1, [['Connection', 'keep-alive'], ...fields], new Chunked([]));
    r.setVersion('1.0');
    r.removeFields('Host');
    return r;
  };
  const chunked = (body) => post(1, [['Transfer-Encoding', 'chunked']], body);
  const oneChunk = (change) => chunked(chunks([['1', 'x']], change));
  const edges = [
    ['HTTP/1.0 chunked, a Content-Length that covers a request',
      http10([['Transfer-Encoding', 'chunked'], ['Content-Length', String(5 + h.length)]])],
    ['HTTP/1.0 chunked, then a request', http10([['Transfer-Encoding', 'chunked']])],
    ['bare LF after a chunk size', oneChunk((c) => { c.chunks[0].eol = '\n'; })],
    ['bare LF after chunk data', oneChunk((c) => { c.chunks[0].dataEol = '\n'; })],
    ['bare LF after the last chunk', oneChunk((c) => { c.last.eol = '\n'; })],
    ['bare LF after a trailer field',
      oneChunk((c) => { c.trailers.push({text: 'X-T: v', eol: '\n'}); })],
    ['bare LF ending the trailer section', oneChunk((c) => { c.finalEol = '\n'; })],
  ];
  return edges.map(([name, carrier]) => {
    const stream = new Stream('framing edge: ' + name, [carrier, hidden()]);
    stream.origin = 'edge';
    return stream;
  });
}

/// `bytes` read as one request whose parts mutations can change; what follows the head is
/// its body, kept as bytes. `k` '*' keeps the target as it is.
function requestFromBytes(bytes, k) {
  const r = new Request({k});
  r.fields = [];
  const leading = /^(\r?\n)*/.exec(bytes)[0];
  r.leading = leading;
  let at = leading.length;
  const nextLine = () => {
    const lf = bytes.indexOf('\n', at);
    if (lf < 0) return null;
    const cr = lf > at && bytes[lf - 1] === '\r';
    const line = {text: bytes.slice(at, cr ? lf - 1 : lf), eol: cr ? CRLF : '\n'};
    at = lf + 1;
    return line;
  };
  const first = nextLine();
  if (first === null) {
    r.line = {text: bytes.slice(at), eol: ''};
    r.endEol = '';
    return r;
  }
  r.line = first;
  if (k !== '*') r.line.text = r.line.text.replace(/^(\S+) \S+/, `$1 /logs?n=${k}`);
  for (let line = nextLine(); line !== null; line = nextLine()) {
    if (line.text === '') {
      r.endEol = line.eol;
      r.body = bytes.slice(at);
      return r;
    }
    const colon = line.text.indexOf(':');
    const sep = colon < 0 ? '' : /^:[ \t]*/.exec(line.text.slice(colon))[0];
    r.fields.push(colon < 0 ?
      {name: line.text, sep: '', value: '', eol: line.eol} :
      {name: line.text.slice(0, colon), sep, value: line.text.slice(colon + sep.length),
        eol: line.eol});
  }
  r.endEol = '';
  r.body = bytes.slice(at);
  return r;
}

let corpusBytes = null;

/// The files of the corpus, by name, read once.
function corpusFiles() {
  if (corpusBytes === null) {
    corpusBytes = fs.readdirSync(kCorpusDir).sort().map((file) =>
      [file, fs.readFileSync(path.join(kCorpusDir, file)).toString('latin1')]);
  }
  return corpusBytes;
}

/// Each file of the corpus twice: as it is, and with every request line asking for its own
/// number of lines, so that the answers name the requests.
function corpus() {
  const streams = [];
  for (const [file, bytes] of corpusFiles()) {
    const asIs = new Stream('corpus: ' + file, [requestFromBytes(bytes, '*')]);
    const named = new Stream('corpus, named: ' + file, [requestFromBytes(bytes, 1)]);
    // Request lines further on (pipelined, or inside a body) ask for 2, 3, ...
    let k = 1;
    const body = named.requests[0];
    if (typeof body.body === 'string') {
      body.body = body.body.replace(/^([A-Z]+) \S+( HTTP\/\d\.\d\r?)$/gm,
          (_, method, version) => `${method} /logs?n=${++k}${version}`);
    }
    asIs.origin = named.origin = 'corpus';
    streams.push(asIs, named);
  }
  return streams;
}

const kMethods = ['GET', 'GET', 'POST', 'POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH'];

/// Bytes of `length` from a small alphabet that holds no line end.
function payload(rng, length) {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789=&';
  let out = '';
  for (let i = 0; i < length; ++i) out += alphabet[rng.below(alphabet.length)];
  return out;
}

/// Splits `bytes` into 1 to 3 chunks of data.
function pieces(rng, bytes) {
  if (bytes.length === 0) return [];
  const count = Math.min(bytes.length, 1 + rng.below(3));
  const out = [];
  let at = 0;
  for (let i = 1; i < count; ++i) {
    const cut = at + 1 + rng.below(bytes.length - at - (count - i));
    out.push(bytes.slice(at, cut));
    at = cut;
  }
  out.push(bytes.slice(at));
  return out;
}

/// A random pipeline of one to four requests, some with a body, some bodies holding a whole
/// request.
function randomStream(rng, name) {
  let k = 0;
  const requests = [];
  const count = 1 + rng.below(4);
  for (let i = 0; i < count; ++i) {
    const version = rng.chance(15) ? '1.0' : '1.1';
    const r = new Request({k: ++k, method: rng.pick(kMethods), version});
    if (version === '1.0' && rng.chance(75)) r.addField('Connection', 'keep-alive');
    if (rng.chance(30)) r.addField('X-Pad', payload(rng, rng.below(20)));
    let body = payload(rng, rng.below(30));
    if (rng.chance(25)) {
      r.hidden = new Request({k: ++k});
      body += r.hidden.bytes();
    }
    // No body, a length or chunks; a hidden request always goes in a body.
    const framing = rng.below(10);
    if (framing >= 7) {
      r.addField('Transfer-Encoding', 'chunked');
      r.body = new Chunked(pieces(rng, body));
    } else if (framing >= 4 || r.hidden) {
      r.addField('Content-Length', String(body.length));
      r.body = body;
    }
    requests.push(r);
  }
  return new Stream(name, requests);
}

module.exports = {smugglingTable, framingEdges, corpus, randomStream};
