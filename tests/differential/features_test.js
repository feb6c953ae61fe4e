'use strict';
// What a request is found to hold decides which listed difference may excuse a disagreement:
// a feature found where it is not would excuse a desync.

const assert = require('node:assert/strict');
const {test} = require('node:test');
const {requestFeatures, methodFeatures} = require('./features');
const {Chunked, Request} = require('./message');

/// A chunked POST whose one chunk, last chunk and trailers `change` sets.
function chunked(change) {
  const body = new Chunked(['hello']);
  change(body);
  return new Request({k: 1, method: 'POST', fields: [['Transfer-Encoding', 'chunked']], body});
}

const withFields = (fields, version = '1.1') => new Request({k: 1, version, fields});

test('each feature is found where it is, and only there', () => {
  const cases = [
    ['a plain request', new Request({k: 1}), []],
    ['bare LF ending the request line',
      Object.assign(new Request({k: 1}), {line: {text: 'GET /logs?n=1 HTTP/1.1', eol: '\n'}}),
      ['bare-lf-head']],
    ['non-ASCII byte in the target',
      Object.assign(new Request({k: 1}), {line: {text: 'GET /l\xbbgs HTTP/1.1', eol: '\r\n'}}),
      ['target-outside-uri-grammar']],
    ['absolute form without an authority',
      Object.assign(new Request({k: 1}), {line: {text: 'GET hp:/logs HTTP/1.1', eol: '\r\n'}}),
      ['absolute-target-without-authority']],
    ['absolute form with an authority',
      Object.assign(new Request({k: 1}), {line: {text: 'GET http://h/logs HTTP/1.1', eol: '\r\n'}}),
      []],
    ['bare CR before the method',
      Object.assign(new Request({k: 1}), {leading: '\r'}), ['bare-cr-before-request-line']],
    ['tab after a value', withFields([['Content-Length', '0 \t']]), ['tab-after-value']],
    ['tab before a value only', withFields([['X-A', '\tv']]), []],
    ['largest signed length', withFields([['Content-Length', '9223372036854775807']]), []],
    ['one above it', withFields([['Content-Length', '9223372036854775808']]),
      ['length-beyond-63-bits']],
    ['beyond 64 bits', withFields([['Content-Length', '18446744073709551616']]), []],
    ['equal lengths', withFields([['Content-Length', '1'], ['Content-Length', ' 1']]),
      ['length-repeated']],
    ['differing lengths', withFields([['Content-Length', '1'], ['Content-Length', '2']]), []],
    ['close beside keep-alive', withFields([['Connection', 'Keep-Alive, close']], '1.0'),
      ['connection-close-and-keep-alive']],
    ['chunked in HTTP/1.0', withFields([['Transfer-Encoding', 'chunked']], '1.0'),
      ['http10-coding']],
    ['a coding before chunked', withFields([['Transfer-Encoding', 'gzip, chunked']]),
      ['coding-other']],
    ['100-continue', withFields([['Expect', '100-Continue']]), ['expect-continue']],
    ['no Host', Object.assign(new Request({k: 1}), {fields: []}), ['missing-host']],
    ['double blank', Object.assign(new Request({k: 1}),
        {line: {text: 'GET  /logs?n=1 HTTP/1.1', eol: '\r\n'}}), ['request-line-double-blank']],
    ['HTTP/2.0', new Request({k: 1, version: '2.0'}), ['version-odd']],
    ['extensions in the grammar', chunked((c) => { c.chunks[0].ext = ';a=b;c="d e"'; }), []],
    ['blanks in an extension', chunked((c) => { c.last.ext = ' ;a = b'; }),
      ['chunk-extension-blanks']],
    ['an extension outside the grammar', chunked((c) => { c.chunks[0].ext = ';a=b c'; }),
      ['chunk-extension-odd']],
    ['a blank after the size', chunked((c) => { c.chunks[0].size += ' '; }),
      ['chunk-size-blank-after']],
    ['17 hex digits', chunked((c) => { c.chunks[0].size = '0000000000000005'.padStart(17, '0'); }),
      ['chunk-size-long']],
    ['bare LF after a size', chunked((c) => { c.chunks[0].eol = '\n'; }), ['bare-lf-in-chunks']],
    ['data one short, so its CR is data', chunked((c) => { c.chunks[0].data = 'hell'; }),
      ['bare-lf-in-chunks']],
    ['data one long', chunked((c) => { c.chunks[0].data = 'hello!'; }), []],
    ['bare LF after a trailer', chunked((c) => { c.trailers.push({text: 'X: v', eol: '\n'}); }),
      ['bare-lf-in-trailer']],
    ['a length in the trailer',
      chunked((c) => { c.trailers.push({text: 'content-length : 5', eol: '\r\n'}); }),
      ['trailer-framing-field']],
  ];
  for (const [name, request, want] of cases) {
    assert.deepEqual([...requestFeatures(request)].sort(), [...want].sort(), name);
  }
});

test('a method made of left-over body bytes is one that llhttp does not know', () => {
  const bytes = 'POST /logs?n=1 HTTP/1.1\r\n\r\nxyzGET /logs?n=2 HTTP/1.1\r\n\r\n';
  assert.deepEqual([...methodFeatures(bytes, [1])], []);
  assert.deepEqual([...methodFeatures(bytes, [2])], ['method-unknown-to-llhttp']);
});
