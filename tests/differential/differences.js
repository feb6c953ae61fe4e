'use strict';
// The differences from llhttp that the driver accepts, each recognised by its kind (see
// compare.js) and by one of its features, found in the requests around it (features.js).
// Nothing else is excused.

/// Where our server reads requests differently from llhttp on purpose; each is in docs/http.md.
const kDeliberate = [
  {
    name: 'bare LF ending a line of the request head',
    // RFC 9112 2.2 lets a recipient take a lone LF as a line end; llhttp refuses it.
    kinds: ['llhttp-refuses'], features: ['bare-lf-head'],
  },
  {
    name: 'tab after a field value',
    // A field value goes without the blanks and tabs around it (RFC 9110 5.5); llhttp keeps
    // a trailing tab in the framing and connection fields, so that it refuses the length,
    // finds no chunked coding or misses the close or keep-alive option.
    kinds: ['llhttp-refuses', 'llhttp-closes', 'ours-closes', 'ours-answers-refused-body'],
    features: ['tab-after-value'],
  },
  {
    name: 'Content-Length repeated with the same value',
    // RFC 9110 8.6 lets a recipient read identical repeated values as one; llhttp refuses.
    kinds: ['llhttp-refuses'], features: ['length-repeated'],
  },
  {
    name: 'Content-Length beside chunked coding',
    // RFC 9112 6.3 lets a server read such a request by its chunked coding alone, if it closes
    // the connection after answering, which ours does; llhttp refuses the request instead.
    kinds: ['llhttp-refuses'], features: ['length-and-coding'],
  },
  {
    name: 'Content-Length beyond 2^63 - 1',
    // Ours keeps lengths in a signed 64-bit integer and refuses larger ones; llhttp takes
    // lengths up to 2^64 - 1.
    kinds: ['ours-refuses'], features: ['length-beyond-63-bits'],
  },
  {
    name: 'a transfer coding other than chunked, or more than one',
    // Ours decodes one chunked coding sent in one field and answers 501 to anything else (RFC
    // 9112 6.1), since it cannot decode such a body; llhttp frames the body by the final
    // chunked coding and leaves the others to the application.
    kinds: ['ours-refuses'], features: ['coding-other', 'coding-repeated'],
  },
  {
    name: 'Expect: 100-continue with a body',
    // Ours answers without sending 100 (Continue) and closes, since the client may never send
    // the body (RFC 9110 10.1.1); Node sends 100 (Continue) and reads on.
    kinds: ['ours-closes'], features: ['expect-continue'],
  },
  {
    name: 'HTTP/1.0 with both close and keep-alive',
    // The close option ends the connection whatever else is asked (RFC 9112 9.6); llhttp lets
    // keep-alive win in HTTP/1.0.
    kinds: ['ours-closes'], features: ['connection-close-and-keep-alive'],
  },
  {
    name: 'HTTP/1.1 request without Host',
    // RFC 9112 3.2: a server must answer 400; llhttp leaves the check to the application.
    kinds: ['ours-refuses'], features: ['missing-host'],
  },
  {
    name: 'a method that llhttp does not know',
    // A method is any token (RFC 9110 9.1) and every method reaches our handlers; llhttp
    // knows a fixed list of methods and refuses others, and PRI outside the HTTP/2 preface,
    // for the rest of which it waits before it decides.
    kinds: ['llhttp-refuses', 'ours-answers-llhttp-body'], features: ['method-unknown-to-llhttp'],
  },
  {
    name: 'a target byte outside the URI grammar',
    // Ours takes such a byte and compares the path with it escaped, as browsers send these
    // bytes; llhttp's URL parser refuses many of them (RFC 3986 has no place for them).
    kinds: ['llhttp-refuses'], features: ['target-outside-uri-grammar'],
  },
  {
    name: 'an absolute-form target without an authority',
    // RFC 9112 3.2.2 takes any absolute-URI, and "scheme:/path" is one; llhttp's URL parser
    // wants "scheme://" and refuses it.
    kinds: ['llhttp-refuses'], features: ['absolute-target-without-authority'],
  },
  {
    name: 'a bare CR before the request line',
    // RFC 9112 2.2 lets a server skip empty lines before the request line, and asks that a
    // bare CR be taken as invalid: ours refuses it; llhttp skips any CR and LF there.
    kinds: ['ours-refuses'], features: ['bare-cr-before-request-line'],
  },
  {
    name: 'more than one blank between the parts of the request line',
    // RFC 9112 3 has one SP between them, and reading more is the kind of leniency that it
    // warns can smuggle requests; llhttp skips extra blanks.
    kinds: ['ours-refuses'], features: ['request-line-double-blank'],
  },
  {
    name: 'HTTP versions other than 1.0 and 1.1',
    // Ours answers 505 to HTTP/0.9 and HTTP/2.0 in a request line; llhttp reads them as
    // HTTP/1 requests that close the connection.
    kinds: ['ours-refuses'], features: ['version-odd'],
  },
  {
    name: 'a chunk size of more than 16 hex digits',
    // Ours refuses sizes that cannot fit 64 bits by their digit count, leading zeros
    // included, and closes after answering; llhttp skips leading zeros.
    kinds: ['ours-closes'], features: ['chunk-size-long'],
  },
  {
    name: 'a chunk-size line longer than 4 KiB',
    // Ours bounds the line that a chunk extension can stretch (limits are checked where the
    // bytes arrive), refuses the body beyond it and closes after answering; llhttp has no
    // such bound.
    kinds: ['ours-closes'], features: ['chunk-extension-long'],
  },
  {
    name: 'blanks in a chunk-size line',
    // RFC 9112 7.1.1 allows BWS before ";" and around "=" of a chunk extension; ours also
    // takes it before the line end. llhttp refuses all of these.
    kinds: ['ours-answers-refused-body'],
    features: ['chunk-extension-blanks', 'chunk-size-blank-after'],
  },
  {
    name: 'a chunk extension outside the grammar',
    // Ours skips a chunk extension up to its line end, as RFC 9112 7.1.1 has recipients
    // ignore extensions they do not know; llhttp checks the token and quoted-string grammar.
    kinds: ['ours-answers-refused-body'], features: ['chunk-extension-odd'],
  },
  {
    name: 'framing fields in the trailer',
    // Ours reads trailer fields and drops them, so that they never change the framing (RFC
    // 9110 6.5.1); llhttp refuses a Content-Length or Transfer-Encoding there.
    kinds: ['ours-answers-refused-body'], features: ['trailer-framing-field'],
  },
  {
    name: 'HTTP/1.0 request with Transfer-Encoding',
    // RFC 9112 6.1: the framing of such a request is faulty, so ours answers it and closes
    // the connection; llhttp reads a chunked body and goes on, or refuses a list of codings.
    kinds: ['ours-closes', 'llhttp-refuses'], features: ['http10-coding'],
  },
];

/// Desyncs of the current server, each to be removed here once the server is fixed.
const kKnownDesyncs = [];

/// The entry that excuses `verdict` for a stream with `features`, or null.
function explain(verdict, features) {
  // Known desyncs first, so that the count of each shows what is left to fix.
  for (const [list, listName] of [[kKnownDesyncs, 'known'], [kDeliberate, 'deliberate']]) {
    const entry = list.find((e) =>
      e.kinds.includes(verdict.kind) && e.features.some((f) => features.has(f)));
    if (entry) return {list: listName, name: entry.name};
  }
  return null;
}

module.exports = {explain, kDeliberate, kKnownDesyncs};
