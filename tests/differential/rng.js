'use strict';
// A small seeded generator (mulberry32), so that a run is repeated exactly from its seed.

class Random {
  constructor(seed) {
    this.state = seed >>> 0;
  }

  /// The next 32 random bits.
  next() {
    this.state = (this.state + 0x6d2b79f5) >>> 0;
    let t = this.state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  }

  /// A whole number from 0 to `bound` - 1.
  below(bound) {
    return bound <= 1 ? 0 : this.next() % bound;
  }

  /// True `percent` times in a hundred.
  chance(percent) {
    return this.below(100) < percent;
  }

  pick(items) {
    return items[this.below(items.length)];
  }
}

module.exports = {Random};
