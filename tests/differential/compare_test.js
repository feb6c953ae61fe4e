'use strict';
// The reading of each side's outcome and the naming of the first disagreement, on outcomes
// written out by hand: a wrong kind here would excuse a desync or fail on an agreement.

const assert = require('node:assert/strict');
const {test} = require('node:test');
const {compare, referenceOutcome, ourOutcome, targetId} = require('./compare');
const {splitReplies, replyId} = require('./our_server');

const request = (target, more = {}) =>
  ({target, keepAlive: true, bodyComplete: true, ...more});
const record = (requests, more = {}) =>
  ({requests, error: null, errorAtEnd: false, tunnel: false, ...more});
/// The last K lines of the run log of our_server.js.
const lines = (k) =>
  Array.from({length: k}, (_, i) => `l${String(1001 - k + i).padStart(4, '0')}\n`).join('');
const reply = (k, connection = '') =>
  `HTTP/1.1 200 OK\r\nContent-Length: ${6 * k}\r\nContent-Type: text/plain; charset=utf-8\r\n` +
  (connection ? `Connection: ${connection}\r\n` : '') + `\r\n${lines(k)}`;
const refusal = 'HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n' +
  'Connection: close\r\n\r\n400 Bad Request';
const ours = (bytes, closedLive) => {
  const outcome = ourOutcome(splitReplies(bytes).replies, replyId);
  if (closedLive !== undefined) outcome.closedLive = closedLive;
  return outcome;
};

test('targets name requests only in the range that the log route answers with K lines', () => {
  const cases = [['/logs?n=1', 1], ['/logs?n=1000', 1000], ['/logs?n=1001', '*'],
    ['/logs?n=0', '*'], ['/logs?n=7&x', '*'], ['/', '*'], ['nas.local:443', '*']];
  for (const [target, want] of cases) assert.equal(targetId(target), want, target);
});

test('replies are split and named by their line count, a reply to HEAD by its length', () => {
  const head = 'HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n\r\n';
  const {replies, rest} = splitReplies(reply(3) + head + reply(2, 'close') + refusal);
  assert.equal(rest, '');
  assert.deepEqual(replies.map(replyId), [3, 2, 2, '*']);
  assert.deepEqual(replies.map((r) => [r.closes, r.refusal]),
      [[false, false], [false, false], [true, false], [true, true]]);
});

test('each kind of disagreement is told apart', () => {
  const cases = [
    {name: 'same requests', theirs: record([request('/logs?n=1'), request('/logs?n=2')]),
      ours: ours(reply(1) + reply(2)), want: null},
    {name: 'a target of the corpus matches any answer', theirs: record([request('//x')]),
      ours: ours(reply(4)), want: null},
    {name: 'same requests, then both refuse',
      theirs: record([request('/logs?n=1')], {error: 'HPE_INVALID_METHOD'}),
      ours: ours(reply(1) + refusal), want: null},
    {name: 'different requests at one place',
      theirs: record([request('/logs?n=1'), request('/logs?n=2')]),
      ours: ours(reply(1) + reply(3)), want: 'different-requests'},
    {name: 'ours answers after a body that llhttp refused',
      theirs: record([request('/logs?n=1', {bodyComplete: false})], {error: 'HPE_CR_EXPECTED'}),
      ours: ours(reply(1) + reply(2)), want: 'ours-answers-refused-body'},
    {name: 'ours answers inside a body that llhttp still reads',
      theirs: record([request('/logs?n=1', {bodyComplete: false})],
          {error: 'HPE_INVALID_EOF_STATE', errorAtEnd: true}),
      ours: ours(reply(1) + reply(2)), want: 'ours-answers-llhttp-body'},
    {name: 'llhttp answers what ours kept reading',
      theirs: record([request('/logs?n=1'), request('/logs?n=2')]),
      ours: ours(reply(1)), want: 'llhttp-answers-our-body'},
    {name: 'ours closes only once the stream ended',
      theirs: record([request('/logs?n=1'), request('/logs?n=2')]),
      ours: ours(reply(1, 'close'), false), want: 'llhttp-answers-our-body'},
    {name: 'ours closes at once', theirs: record([request('/logs?n=1'), request('/logs?n=2')]),
      ours: ours(reply(1, 'close'), true), want: 'ours-closes'},
    {name: 'ours refuses', theirs: record([request('/logs?n=1'), request('/logs?n=2')]),
      ours: ours(reply(1) + refusal), want: 'ours-refuses'},
    {name: 'llhttp refuses a head',
      theirs: record([request('/logs?n=1')], {error: 'HPE_INVALID_METHOD'}),
      ours: ours(reply(1) + reply(2)), want: 'llhttp-refuses'},
    {name: 'llhttp closes',
      theirs: record([request('/logs?n=1', {keepAlive: false})], {error: 'HPE_CLOSED_CONNECTION'}),
      ours: ours(reply(1) + reply(2)), want: 'llhttp-closes'},
    {name: 'llhttp tunnels', theirs: record([request('h:443')], {tunnel: true}),
      ours: ours(reply(1) + reply(2)), want: 'llhttp-tunnels'},
  ];
  for (const c of cases) {
    const verdict = compare(referenceOutcome(c.theirs), c.ours);
    assert.equal(verdict && verdict.kind, c.want, c.name);
  }
});

test('a close of ours that could be either asks for the liveness probe', () => {
  const theirs = referenceOutcome(record([request('/logs?n=1'), request('/logs?n=2')]));
  assert.deepEqual(compare(theirs, ours(reply(1, 'close'))), {needsLiveness: true});
});
