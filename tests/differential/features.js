'use strict';
// What a request holds that the two parsers are known to read differently, read off the
// request as it stands, so that a listed difference is excused only where its cause is
// present. The names are those that differences.js looks for.

const {METHODS} = require('node:http');

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
//       / DIGIT / ALPHA (RFC 9110 5.6.2)
const kToken = "[!#$%&'*+\\-.^_`|~0-9A-Za-z]+";
// quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE (RFC 9110 5.6.4)
const kQuoted = '"(?:[\\t !#-\\[\\]-~\\x80-\\xff]|\\\\[\\t -~\\x80-\\xff])*"';
// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ) (RFC 9112 7.1.1)
const kExtension = new RegExp(
    `^(?:[ \\t]*;[ \\t]*${kToken}(?:[ \\t]*=[ \\t]*(?:${kToken}|${kQuoted}))?)*$`);
const kExtensionWithoutBlanks = new RegExp(
    `^(?:;${kToken}(?:=(?:${kToken}|${kQuoted}))?)*$`);
/// Ours reads a chunk-size line of at most this many bytes.
const kMaxRequestChunkLineBytes = 4096;

function headFeatures(r, add) {
  const named = (name) => r.fields.filter((f) => f.name.trim().toLowerCase() === name);
  const codings = named('transfer-encoding');
  const lengths = named('content-length');
  const head = r.headBytes();

  add('bare-lf-head', /(^|[^\r])\n/.test(head));
  // A tab among the white space after a value; llhttp trims blanks there, not tabs.
  add('tab-after-value', r.fields.some((f) => /\t *$/.test(f.value)));
  add('request-line-double-blank', / {2}/.test(r.line.text));
  // A target byte that RFC 3986 has no place for: non-ASCII, controls, and " < > \\ ^ ` { | }.
  const target = r.line.text.split(' ').filter((part) => part !== '').slice(1, -1).join(' ');
  add('target-outside-uri-grammar', /[^A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]/.test(target));
  // absolute-URI = scheme ":" hier-part (RFC 3986 4.3): the part after the colon need not
  // start with "//".
  add('absolute-target-without-authority',
      /^[A-Za-z][A-Za-z0-9+.-]*:/.test(target) && !/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(target));
  // A CR before the method that is no part of an empty line (CRLF or LF).
  add('bare-cr-before-request-line', /^[\r\n]*\r(?!\n)/.test(head));
  add('version-odd', !/ HTTP\/1\.[01]$/.test(r.line.text));
  add('missing-host', r.version === '1.1' && named('host').length === 0);
  add('method-unknown-to-llhttp', !METHODS.includes(r.method));

  add('length-and-coding', codings.length && lengths.length);
  add('http10-coding', codings.length && r.version === '1.0');
  add('length-repeated', lengths.length > 1 &&
    lengths.every((f) => f.value.trim() === lengths[0].value.trim()));
  // Lengths that fit 64 bits unsigned but not signed.
  add('length-beyond-63-bits', lengths.some((f) => /^\d+$/.test(f.value.trim()) &&
    BigInt(f.value.trim()) > 2n ** 63n - 1n && BigInt(f.value.trim()) < 2n ** 64n));
  add('coding-repeated', codings.length > 1);
  add('coding-other', codings.some((f) =>
    f.value.split(',').some((c) => c.trim().toLowerCase() !== 'chunked')));

  add('expect-continue',
      named('expect').some((f) => f.value.trim().toLowerCase() === '100-continue'));
  const options = named('connection').flatMap((f) => f.value.toLowerCase().split(','))
      .map((o) => o.trim());
  add('connection-close-and-keep-alive',
      options.includes('close') && options.includes('keep-alive'));
}

function chunkedFeatures(c, add) {
  const sizeLines = [...c.chunks, ...(c.last ? [c.last] : [])];
  add('bare-lf-in-chunks', sizeLines.some((l) => l.eol === '\n') ||
    c.chunks.some((chunk) => chunk.dataEol === '\n' ||
      // Data one byte short of its size ends in the CR, and the LF after it stands alone.
      (chunk.dataEol.startsWith('\r\n') && chunk.data.length + 1 === parseInt(chunk.size, 16))));
  add('bare-lf-in-trailer', c.last !== null &&
    (c.trailers.some((t) => t.eol === '\n') || c.finalEol === '\n'));
  add('chunk-size-long', sizeLines.some((l) => /^[0-9a-fA-F]{17,}$/.test(l.size)));
  add('chunk-size-blank-after', sizeLines.some((l) => /^[0-9a-fA-F]+[ \t]+$/.test(l.size)));
  add('chunk-extension-blanks', sizeLines.some((l) =>
    kExtension.test(l.ext) && !kExtensionWithoutBlanks.test(l.ext)));
  add('chunk-extension-odd', sizeLines.some((l) => !kExtension.test(l.ext)));
  add('chunk-extension-long',
      sizeLines.some((l) => l.size.length + l.ext.length > kMaxRequestChunkLineBytes));
  add('trailer-framing-field', c.trailers.some((t) =>
    /^(content-length|transfer-encoding)[ \t]*:/i.test(t.text)));
}

/// The features of request `r` and of the request hidden in its body, if any.
function requestFeatures(r) {
  const out = new Set();
  const add = (feature, when) => { if (when) out.add(feature); };
  headFeatures(r, add);
  if (typeof r.body !== 'string') chunkedFeatures(r.body, add);
  if (r.hidden) requestFeatures(r.hidden).forEach((f) => out.add(f));
  return out;
}

/// What `bytes` show of the requests for the given Ks: bytes left over from a body that one
/// side read shorter can stand in front of the method of the next request, which is then
/// another token.
function methodFeatures(bytes, ks) {
  const out = new Set();
  for (const k of ks) {
    if (k === '*') continue;
    const line = new RegExp(`(?:^|\\n)([^\\r\\n ]*) /logs\\?n=${k} `).exec(bytes);
    if (line && !METHODS.includes(line[1])) out.add('method-unknown-to-llhttp');
  }
  return out;
}

module.exports = {requestFeatures, methodFeatures};
