'use strict';
// Cuts a stream down to a small one that still shows the same difference: drops requests,
// fields, chunks, trailers and bytes of bodies for as long as the difference stays of the
// same kind, with the same entry of differences.js (or none) excusing it, and both sides stop
// in the same way (llhttp with the same error, ours with the same status).

const {Chunked} = require('./message');
const {explain} = require('./differences');

/// Trials at most per stream, so that a shrink ends in seconds.
const kMaxTrials = 2000;

/// The key by which two differences count as of one kind.
function classOf(verdict, explanation) {
  if (!verdict || verdict.needsLiveness) return null;
  return verdict.kind + (explanation ? ` [${explanation.list}: ${explanation.name}]` : '');
}

/// All that a smaller stream must keep of what `differential` finds for `stream`.
async function signature(differential, stream) {
  const {theirs, mine, verdict, broken} = await differential.run(stream.bytes());
  if (broken || !verdict) return null;
  const explanation = explain(verdict, stream.featuresOf(verdict.around));
  return JSON.stringify([classOf(verdict, explanation), theirs.stop, theirs.error, mine.stop,
    mine.status]);
}

/// The changes that make `stream` smaller, each applied to a copy; the copy is returned.
function* smallerStreams(stream) {
  const copy = (change) => {
    const c = stream.clone();
    change(c);
    return c;
  };
  if (stream.tail) yield copy((c) => { c.tail = ''; });
  if (stream.cut !== undefined) yield copy((c) => { c.cut = undefined; });
  for (let i = 0; i < stream.requests.length; ++i) {
    const r = stream.requests[i];
    if (stream.requests.length > 1) yield copy((c) => { c.requests.splice(i, 1); });
    if (r.leading) yield copy((c) => { c.requests[i].leading = ''; });
    for (let j = 0; j < r.fields.length; ++j) {
      yield copy((c) => { c.requests[i].fields.splice(j, 1); });
    }
    if (typeof r.body === 'string' && r.body) {
      for (const half of [r.body.slice(0, r.body.length >> 1), r.body.slice(r.body.length >> 1)]) {
        yield copy((c) => {
          const body = c.requests[i];
          body.body = half;
          if (body.hidden && !half.includes(body.hidden.bytes())) body.hidden = null;
        });
      }
    }
    if (r.body instanceof Chunked) {
      for (let j = 0; j < r.body.chunks.length; ++j) {
        yield copy((c) => { c.requests[i].body.chunks.splice(j, 1); });
        const chunk = r.body.chunks[j];
        if (chunk.data.length > 1 && parseInt(chunk.size, 16) === chunk.data.length) {
          yield copy((c) => {
            Object.assign(c.requests[i].body.chunks[j], {size: '1', data: 'x'});
          });
        }
      }
      for (let j = 0; j < r.body.trailers.length; ++j) {
        yield copy((c) => { c.requests[i].body.trailers.splice(j, 1); });
      }
    }
  }
}

/// The smallest stream found that keeps the signature of `stream`.
async function shrink(differential, stream) {
  const wanted = await signature(differential, stream);
  let trials = 0;
  for (let smaller = true; smaller && trials < kMaxTrials;) {
    smaller = false;
    for (const candidate of smallerStreams(stream)) {
      if (++trials > kMaxTrials) break;
      if (await signature(differential, candidate) === wanted) {
        stream = candidate;
        smaller = true;
        break;
      }
    }
  }
  return stream;
}

module.exports = {shrink, classOf};
