'use strict';
// Requests as parts that mutations can change one by one: request line, field lines and their
// line ends, and a body that is plain bytes or chunks with extensions and trailers. Each
// request asks for "/logs?n=K" with its own K, so that our server's answer names it.

const {requestFeatures, methodFeatures} = require('./features');

const CRLF = '\r\n';

/// A chunked body: chunks of {size, ext, eol, data, dataEol}, then the last chunk, trailer
/// lines and the final line end (RFC 9112 7.1). A body cut off inside a chunk has no last
/// chunk (`last` null).
class Chunked {
  constructor(pieces) {
    this.chunks = pieces.map((data) => ({
      size: data.length.toString(16), ext: '', eol: CRLF, data, dataEol: CRLF,
    }));
    this.last = {size: '0', ext: '', eol: CRLF};
    this.trailers = [];  // {text, eol}
    this.finalEol = CRLF;
  }

  /// Chunks written out by hand: [size, data] pairs, the data followed by CRLF.
  static of(sizesAndData) {
    const body = new Chunked([]);
    body.chunks = sizesAndData.map(([size, data]) =>
      ({size, ext: '', eol: CRLF, data, dataEol: CRLF}));
    return body;
  }

  bytes() {
    let out = '';
    for (const c of this.chunks) out += c.size + c.ext + c.eol + c.data + c.dataEol;
    if (this.last === null) return out;
    out += this.last.size + this.last.ext + this.last.eol;
    for (const t of this.trailers) out += t.text + t.eol;
    return out + this.finalEol;
  }

  clone() {
    const copy = Object.assign(Object.create(Chunked.prototype), this);
    copy.chunks = this.chunks.map((c) => ({...c}));
    copy.last = this.last && {...this.last};
    copy.trailers = this.trailers.map((t) => ({...t}));
    return copy;
  }
}

/// One request. `body` is a string of bytes or a Chunked; `hidden` is a request whose bytes
/// stand inside the body.
class Request {
  constructor({k, method = 'GET', version = '1.1', fields = [], body = ''}) {
    this.k = k;
    this.leading = '';  // empty lines before the request line
    this.line = {text: `${method} /logs?n=${k} HTTP/${version}`, eol: CRLF};
    this.fields = [];   // {name, sep, value, eol}; sep is what stands between name and value
    if (version !== '1.0') this.addField('Host', 'localhost');
    for (const [name, value] of fields) this.addField(name, value);
    this.endEol = CRLF;
    this.body = body;
    this.hidden = null;
  }

  get method() { return this.line.text.split(' ')[0]; }
  get version() { return this.line.text.slice(-3); }

  setVersion(version) {
    this.line.text = this.line.text.slice(0, -3) + version;
  }

  addField(name, value, at = this.fields.length) {
    this.fields.splice(at, 0, {name, sep: ': ', value, eol: CRLF});
  }

  fieldsNamed(name) {
    return this.fields.filter((f) => f.name.toLowerCase() === name.toLowerCase());
  }

  removeFields(name) {
    this.fields = this.fields.filter((f) => f.name.toLowerCase() !== name.toLowerCase());
  }

  headBytes() {
    let out = this.leading + this.line.text + this.line.eol;
    for (const f of this.fields) out += f.name + f.sep + f.value + f.eol;
    return out + this.endEol;
  }

  bodyBytes() {
    return typeof this.body === 'string' ? this.body : this.body.bytes();
  }

  bytes() {
    return this.headBytes() + this.bodyBytes();
  }

  clone() {
    const copy = Object.assign(Object.create(Request.prototype), this);
    copy.line = {...this.line};
    copy.fields = this.fields.map((f) => ({...f}));
    copy.body = typeof this.body === 'string' ? this.body : this.body.clone();
    copy.hidden = this.hidden && this.hidden.clone();
    return copy;
  }
}

/// A sequence of requests sent on one connection, named for reports.
class Stream {
  constructor(name, requests, tail = '') {
    this.name = name;
    this.requests = requests;
    this.tail = tail;  // bytes after the last request
    this.cut = undefined;  // where the stream is cut short, if it is
  }

  bytes() {
    const all = this.requests.map((r) => r.bytes()).join('') + this.tail;
    return this.cut === undefined ? all : all.slice(0, this.cut);
  }

  /// Every request of the stream, those hidden inside a body included.
  allRequests() {
    const out = [];
    const visit = (r) => {
      out.push(r);
      if (r.hidden) visit(r.hidden);
    };
    this.requests.forEach(visit);
    return out;
  }

  /// What the requests that ask for the given Ks hold; all requests when a K is not known
  /// (a request of the corpus kept as it is).
  featuresOf(ks) {
    const all = this.allRequests();
    const chosen = ks.some((k) => k === '*' || !all.some((r) => r.k === k))
        ? all : all.filter((r) => ks.includes(r.k));
    const out = methodFeatures(this.bytes(), ks);
    for (const r of chosen) requestFeatures(r).forEach((f) => out.add(f));
    return out;
  }

  clone() {
    const copy = Object.assign(Object.create(Stream.prototype), this);
    copy.requests = this.requests.map((r) => r.clone());
    return copy;
  }
}

/// `bytes` as a JavaScript expression that gives them back: string literals with every byte
/// outside printable ASCII escaped, and long runs of one byte written with repeat().
function escapeBytes(bytes) {
  const literal = (text) => {
    let out = '';
    for (const c of text) {
      const code = c.charCodeAt(0);
      if (c === '\r') out += '\\r';
      else if (c === '\n') out += '\\n';
      else if (c === '\t') out += '\\t';
      else if (c === '\\' || c === "'") out += '\\' + c;
      else if (code < 0x20 || code >= 0x7f) out += '\\x' + code.toString(16).padStart(2, '0');
      else out += c;
    }
    return "'" + out + "'";
  };
  const parts = [];
  let plain = '';
  for (let at = 0; at < bytes.length;) {
    let end = at + 1;
    while (end < bytes.length && bytes[end] === bytes[at]) ++end;
    if (end - at >= 32) {
      if (plain) parts.push(literal(plain));
      parts.push(`${literal(bytes[at])}.repeat(${end - at})`);
      plain = '';
    } else {
      plain += bytes.slice(at, end);
    }
    at = end;
  }
  if (plain || parts.length === 0) parts.push(literal(plain));
  return parts.join(' + ');
}

module.exports = {Chunked, Request, Stream, escapeBytes, CRLF};
