'use strict';
// Both servers side by side: sends one byte stream to each on a fresh connection and
// compares the requests that each answered.

const {compare, referenceOutcome, ourOutcome} = require('./compare');
const {escapeBytes} = require('./message');
const {startOurServer, splitReplies, replyId, exchange} = require('./our_server');
const {startReference} = require('./reference_server');

/// How long ours may keep a connection open after its last reply before the stream is ended,
/// when only that tells whether it closed by its own choice: far above the time it takes to
/// answer bytes it already has, and paid only by streams on which the two sides differ.
const kLivenessWaitMs = 1500;

class Differential {
  static async start(binary) {
    const reference = await startReference();
    try {
      return new Differential(reference, await startOurServer(binary));
    } catch (error) {
      await reference.close();
      throw error;
    }
  }

  constructor(reference, ours) {
    this.reference = reference;
    this.ours = ours;
  }

  /// {theirs, mine, verdict, broken}: what llhttp and ours did with `bytes`, their first
  /// disagreement (null when none), and what went wrong with the exchange itself, if anything.
  async run(bytes) {
    const {reference, ours} = this;
    let claimed = null;
    const [toReference, toOurs] = await Promise.all([
      exchange(reference.port, bytes, {onConnect: (port) => { claimed = reference.claim(port); }}),
      exchange(ours.port, bytes),
    ]);
    if (!claimed) return {broken: 'could not connect to the reference'};
    const record = await claimed;
    await record.closed;
    const theirs = referenceOutcome(record);
    const split = splitReplies(toOurs.bytes);
    const mine = ourOutcome(split.replies, replyId);
    let verdict = compare(theirs, mine);
    if (verdict && verdict.needsLiveness) {
      const live = await exchange(ours.port, bytes, {endAfter: false, waitMs: kLivenessWaitMs});
      mine.closedLive = live.closedFirst;
      verdict = compare(theirs, mine);
    }
    const broken = toOurs.timedOut || toReference.timedOut ? 'an exchange timed out' :
      split.rest ? 'ours sent bytes that are no reply: ' + escapeBytes(split.rest) : null;
    return {theirs, mine, verdict, broken};
  }

  /// Stops our server; resolves to what went wrong with it while it ran, or null.
  async stop() {
    const trouble = !this.ours.alive() ? 'our server died' :
      this.ours.stderr() ? 'our server wrote to standard error:\n' + this.ours.stderr() : null;
    this.ours.stop();
    await this.reference.close();
    return trouble;
  }
}

module.exports = {Differential};
