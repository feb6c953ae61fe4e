'use strict';
// Changes to one request of a stream, each of a kind that two parsers are known to read in
// different ways: framing fields repeated or in conflict, white space, obsolete folding, bare
// CR and LF, chunk extensions and trailers, odd lengths, versions and persistence, Expect.
// What a stream then holds is read off it afterwards (features.js).

const {Chunked, CRLF} = require('./message');

const kTransferCodings = [
  'Chunked', 'CHUNKED', 'chunked ', '\tchunked', 'gzip, chunked', 'chunked, chunked',
  'identity, chunked', 'chunked, identity', 'identity', 'gzip', 'chunked;q=1', 'xchunked',
  'chunked,', ',chunked', '"chunked"', 'chunked , chunked', 'chunk', 'chunked\x0b',
];
const kLengths = [
  (n) => '+' + n, () => '-1', (n) => '0x' + n.toString(16), (n) => n + '.0', (n) => '0' + n,
  (n) => '00' + n, (n) => n + ' ' + n, (n) => n + ',' + n, (n) => n + ', ' + n, () => '',
  () => '99999999999999999999', () => '18446744073709551615', () => '18446744073709551616',
  () => '9223372036854775807', () => '9223372036854775808', () => '1e1', (n) => n + ';',
  (n) => '\t' + n + '\t',
];
const kChunkSizes = [
  (s) => '0'.repeat(17 - s.length) + s, (s) => '0'.repeat(20) + s, (s) => s.toUpperCase(),
  (s) => '0x' + s, (s) => '-' + s, (s) => '+' + s, (s) => ' ' + s, (s) => s + ' ',
  (s) => s + '\t', () => 'fffffffffffffffff', () => '8000000000000000', () => '',
  (s) => s + 'g',
];
// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ) (RFC 9112 7.1.1)
const kValidExtensions = [';a', ';a=b', ';a="b c"', ';a=b;c=d', ';a="\\"x"'];
const kValidExtensionsWithBlanks = [' ;a=b', '\t;a', ';a = b', '; a'];
const kOddExtensions = [';', ';a=b c', ';a=\x01', ';a="b', ';a=b,c', ';a[]=b',
  ';' + 'e'.repeat(300)];
const kTrailers = ['X-T: v', 'X-T:v', 'X-T: a b'];
const kFramingTrailers = ['Content-Length: 5', 'Transfer-Encoding: chunked'];
const kOddTrailers = ['X T: v', ' X-T: v', 'X-T: a\x01b', ':v', 'X-T'];
const kConnections = ['close', 'keep-alive', 'Keep-Alive', 'close, keep-alive',
  'keep-alive, close', 'Close', 'TE', 'x, close'];
const kExpectations = ['100-continue', '100-Continue', 'foo', '100-continue, foo'];
const kVersions = ['HTTP/1.2', 'HTTP/2.0', 'HTTP/0.9', 'HTTP/1.10', 'http/1.1', 'HTTP/1.1 ',
  'HTTP/1.01', 'HTTP/3.0'];
const kControls = ['\x0b', '\x0c', '\x00', '\x7f', '\x01', '\x1b'];

const isFraming = (f) => /^(content-length|transfer-encoding)$/i.test(f.name);
// Bodies cut off inside a chunk are left as they are.
const chunkedRequests = (stream) =>
  stream.requests.filter((r) => r.body instanceof Chunked && r.body.last !== null);
const requestsWith = (stream, name) => stream.requests.filter((r) => r.fieldsNamed(name).length);

/// The places of the head of `r` that end in a line end, each with its `eol`.
function headEols(r) {
  return [r.line, ...r.fields, {get eol() { return r.endEol; }, set eol(v) { r.endEol = v; }}];
}

/// The mutations, each returning false when the stream has nothing it can change.
const kMutations = {
  duplicateLength(stream, rng) {
    const r = rng.pick(requestsWith(stream, 'Content-Length'));
    if (!r) return false;
    const f = rng.pick(r.fieldsNamed('Content-Length'));
    const value = rng.chance(40) ? String(Number(f.value) + 1 + rng.below(5)) : f.value;
    r.addField('Content-Length', value, rng.below(r.fields.length + 1));
    return true;
  },
  duplicateCoding(stream, rng) {
    const r = rng.pick(requestsWith(stream, 'Transfer-Encoding'));
    if (!r) return false;
    r.addField('Transfer-Encoding', rng.pick(['chunked', 'gzip', 'identity']),
        rng.below(r.fields.length + 1));
    return true;
  },
  lengthBesideChunked(stream, rng) {
    const r = rng.pick(chunkedRequests(stream));
    if (!r) return false;
    const size = r.bodyBytes().length;
    const value = rng.pick([size, 0, size + 5, Math.max(0, size - 3)]);
    r.addField('Content-Length', String(value), rng.chance(50) ? 0 : r.fields.length);
    return true;
  },
  chunkedBesideLength(stream, rng) {
    const r = rng.pick(requestsWith(stream, 'Content-Length'));
    if (!r || typeof r.body !== 'string') return false;
    // Chunked framing of the same bytes, with or without the length left as it was.
    if (rng.chance(60)) r.body = new Chunked(r.body ? [r.body] : []);
    r.addField('Transfer-Encoding', 'chunked', rng.chance(50) ? 0 : r.fields.length);
    return true;
  },
  codingValue(stream, rng) {
    const r = rng.pick(requestsWith(stream, 'Transfer-Encoding'));
    if (!r) return false;
    const value = rng.pick(kTransferCodings);
    rng.pick(r.fieldsNamed('Transfer-Encoding')).value = value;
    return true;
  },
  lengthValue(stream, rng) {
    const r = rng.pick(requestsWith(stream, 'Content-Length'));
    if (!r) return false;
    const f = rng.pick(r.fieldsNamed('Content-Length'));
    f.value = rng.pick(kLengths)(Number(f.value) || 0);
    return true;
  },
  blankBeforeColon(stream, rng) {
    const r = rng.pick(stream.requests);
    const f = rng.pick(r.fields.filter(isFraming)) || rng.pick(r.fields);
    if (!f) return false;
    f.sep = rng.pick([' :', '\t:', ' : ']);
    return true;
  },
  oddWhiteSpace(stream, rng) {
    const r = rng.pick(stream.requests);
    const f = rng.pick(r.fields);
    if (!f) return false;
    f.sep = rng.pick([':', ':  ', ':\t', ': \t ']);
    if (rng.chance(50)) f.value += rng.pick([' ', '\t', ' \t']);
    return true;
  },
  requestLineWhiteSpace(stream, rng) {
    const r = rng.pick(stream.requests);
    const text = r.line.text;
    if (rng.chance(50)) {
      r.line.text = rng.chance(50) ? text.replace(' ', '  ') : text.replace(/ (?=HTTP)/, '  ');
    } else {
      r.line.text = rng.pick([text.replace(' ', '\t'), text + ' ', ' ' + text]);
    }
    return true;
  },
  fieldWhiteSpaceFirst(stream, rng) {
    const r = rng.pick(stream.requests);
    const f = r.fields[0];
    if (!f) return false;
    f.name = rng.pick([' ', '\t']) + f.name;
    return true;
  },
  controlInValue(stream, rng) {
    const r = rng.pick(stream.requests);
    const f = rng.pick(r.fields);
    if (!f) return false;
    const at = rng.below(f.value.length + 1);
    f.value = f.value.slice(0, at) + rng.pick(kControls) + f.value.slice(at);
    return true;
  },
  obsoleteText(stream, rng) {
    const r = rng.pick(stream.requests);
    r.addField('X-Name', 'caf\xe9 \xff\x80', rng.below(r.fields.length + 1));
    return true;
  },
  obsoleteFolding(stream, rng) {
    const r = rng.pick(stream.requests);
    const f = rng.pick(r.fields.filter(isFraming)) || rng.pick(r.fields);
    if (!f) return false;
    const fold = rng.pick(['\r\n ', '\r\n\t', '\n ']);
    const at = rng.chance(50) ? 0 : f.value.length;
    f.value = f.value.slice(0, at) + fold + f.value.slice(at) + (at ? 'x' : '');
    return true;
  },
  bareLineFeedInHead(stream, rng) {
    const r = rng.pick(stream.requests);
    const lines = headEols(r);
    if (rng.chance(30)) lines.forEach((l) => { l.eol = '\n'; });
    else rng.pick(lines).eol = '\n';
    return true;
  },
  bareCarriageReturnInHead(stream, rng) {
    const r = rng.pick(stream.requests);
    if (rng.chance(50)) {
      rng.pick(headEols(r)).eol = '\r';
    } else {
      const f = rng.pick(r.fields) || r.line;
      const text = f === r.line ? 'text' : 'value';
      const at = rng.below(f[text].length + 1);
      f[text] = f[text].slice(0, at) + '\r' + f[text].slice(at);
    }
    return true;
  },
  emptyLinesBefore(stream, rng) {
    const r = rng.pick(stream.requests);
    r.leading += rng.pick([CRLF, '\n', CRLF + CRLF]);
    return true;
  },
  bareLineEndInChunks(stream, rng) {
    const r = rng.pick(chunkedRequests(stream));
    if (!r) return false;
    const c = r.body;
    const places = [c.last, ...c.chunks, ...c.chunks.map((chunk) => ({
      get eol() { return chunk.dataEol; }, set eol(v) { chunk.dataEol = v; },
    }))];
    rng.pick(places).eol = rng.chance(85) ? '\n' : '\r';
    return true;
  },
  bareLineFeedInTrailer(stream, rng) {
    const r = rng.pick(chunkedRequests(stream));
    if (!r) return false;
    const c = r.body;
    if (c.trailers.length === 0 || rng.chance(30)) c.finalEol = '\n';
    if (c.trailers.length) rng.pick(c.trailers).eol = '\n';
    return true;
  },
  chunkExtension(stream, rng) {
    const r = rng.pick(chunkedRequests(stream));
    if (!r) return false;
    const kinds = [kValidExtensions, kValidExtensionsWithBlanks, kOddExtensions];
    const chunk = rng.pick([r.body.last, ...r.body.chunks]);
    chunk.ext = rng.pick(rng.pick(kinds));
    return true;
  },
  trailer(stream, rng) {
    const r = rng.pick(chunkedRequests(stream));
    if (!r) return false;
    const kinds = [kTrailers, kFramingTrailers, kOddTrailers];
    r.body.trailers.push({text: rng.pick(rng.pick(kinds)), eol: CRLF});
    return true;
  },
  chunkSize(stream, rng) {
    const r = rng.pick(chunkedRequests(stream));
    if (!r) return false;
    const chunk = rng.pick([r.body.last, ...r.body.chunks]);
    chunk.size = rng.pick(kChunkSizes)(chunk.size);
    return true;
  },
  chunkDataLength(stream, rng) {
    const r = rng.pick(chunkedRequests(stream));
    if (!r || r.body.chunks.length === 0) return false;
    const chunk = rng.pick(r.body.chunks);
    if (rng.chance(50)) {
      chunk.data += 'xyz'.slice(0, 1 + rng.below(3));
    } else {
      // The CR after the data is then read as its last byte, and the LF ends it alone.
      chunk.data = chunk.data.slice(0, -1);
    }
    return true;
  },
  version(stream, rng) {
    const r = rng.pick(stream.requests);
    if (rng.chance(25)) {
      r.line.text = r.line.text.replace(/HTTP\/\d\.\d$/, rng.pick(kVersions));
      return true;
    }
    const to = r.version === '1.0' ? '1.1' : '1.0';
    r.setVersion(to);
    if (to === '1.0' && rng.chance(70)) r.addField('Connection', 'keep-alive');
    return true;
  },
  connection(stream, rng) {
    const r = rng.pick(stream.requests);
    if (rng.chance(50)) r.removeFields('Connection');
    r.addField('Connection', rng.pick(kConnections), rng.below(r.fields.length + 1));
    return true;
  },
  expect(stream, rng) {
    const r = rng.pick(stream.requests);
    r.addField('Expect', rng.pick(kExpectations), rng.below(r.fields.length + 1));
    return true;
  },
  truncated(stream, rng) {
    // Cut off somewhere in the last request.
    const end = stream.requests[stream.requests.length - 1].bytes().length + stream.tail.length;
    stream.cut = stream.bytes().length - 1 - rng.below(end);
    return true;
  },
  strayBytes(stream, rng) {
    stream.tail += rng.pick([CRLF, '\n', 'X' + CRLF, '\r', CRLF + CRLF + CRLF]);
    return true;
  },
};

/// Applies one to `most` mutations, chosen by `rng`, to `stream`.
function mutate(stream, rng, most = 3) {
  const names = Object.keys(kMutations);
  const count = 1 + rng.below(most);
  for (let done = 0, tries = 0; done < count && tries < 20; ++tries) {
    const name = rng.pick(names);
    if (kMutations[name](stream, rng)) {
      stream.mutations = [...(stream.mutations || []), name];
      ++done;
    }
  }
  return stream;
}

module.exports = {mutate, kMutations};
