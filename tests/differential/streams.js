'use strict';
// The streams of one run, numbered: first the smuggling table, the framing edges and the
// corpus as they are, then mutations of them and of random pipelines. Stream i of a seed is
// always the same.

const {mutate} = require('./mutations');
const {Random} = require('./rng');
const {smugglingTable, framingEdges, corpus, randomStream} = require('./sources');

/// The fixed streams, built afresh, since mutations change a stream in place.
function fixedStreams() {
  return [...smugglingTable(), ...framingEdges(), ...corpus()];
}

const kFixedCount = fixedStreams().length;

/// A generator seeded by both the run's seed and the stream's number.
function randomFor(seed, index) {
  return new Random(Math.imul(seed ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(index + 1, 0xc2b2ae35));
}

/// Stream `index` of the run seeded with `seed`.
function streamAt(seed, index) {
  let stream;
  if (index < kFixedCount) {
    stream = fixedStreams()[index];
  } else {
    const rng = randomFor(seed, index);
    const source = rng.below(10);
    if (source < 2) {
      const table = fixedStreams().filter((s) => s.origin === 'table' || s.origin === 'edge');
      stream = mutate(rng.pick(table), rng, 2);
    } else if (source < 4) {
      const named = fixedStreams().filter((s) => s.origin === 'corpus' && s.requests[0].k !== '*');
      stream = mutate(rng.pick(named), rng, 2);
    } else {
      stream = randomStream(rng, 'random');
      if (source > 4) mutate(stream, rng);
    }
    const changes = stream.mutations ? ' + ' + stream.mutations.join(', ') : '';
    stream.name = `${stream.name}${changes} (seed ${seed}, stream ${index})`;
  }
  return stream;
}

module.exports = {streamAt, kFixedCount};
