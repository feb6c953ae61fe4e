'use strict';
// Sends the same byte streams to our server and to llhttp (Node's HTTP server), each on a
// fresh connection, and compares the requests that each side answered. Fails on any
// difference that is neither deliberate nor a known desync (differences.js).
//
//   node run.js --binary PATH [--count N] [--seed S] [--parallel P] [--minutes M]
//               [--all] [--shrink]
//
// --all prints every desync with its stream, listed or not, not only what fails the run;
// --shrink adds, for each kind of difference, the smallest stream found that shows it. A run
// starts no stream after M minutes (10 by default) and then fails as incomplete.
//
// Exits 0 when every difference is listed, 1 when one is not or the run broke off, 77 (a
// skip) when Node's llhttp is older than the one the lists were written against.

const {explain} = require('./differences');
const {Differential} = require('./differential');
const {escapeBytes} = require('./message');
const {shrink, classOf} = require('./shrink');
const {streamAt} = require('./streams');

/// The llhttp whose readings differences.js lists; older ones differ in strictness.
const kLlhttpMajor = 9;
const kSkipped = 77;

function parseArgs(argv) {
  const args = {count: 3000, seed: 1, parallel: 8, minutes: 10, all: false, shrink: false,
    binary: null};
  for (let i = 0; i < argv.length; ++i) {
    const name = argv[i].replace(/^--?/, '');
    if (name === 'all' || name === 'shrink') args[name] = true;
    else if (name in args) args[name] = name === 'binary' ? argv[++i] : Number(argv[++i]);
    else throw new Error('unknown argument: ' + argv[i]);
  }
  if (!args.binary) throw new Error('--binary is required');
  if (!Number.isInteger(args.count) || !Number.isInteger(args.seed)) {
    throw new Error('--count and --seed take whole numbers');
  }
  return args;
}

function describe(stream, bytes, {theirs, mine, verdict}, key) {
  return [
    `${key}\n  ${verdict.text}`,
    `  stream: ${stream.name}`,
    `  bytes:  ${escapeBytes(bytes)}`,
    `  llhttp: answered ${JSON.stringify(theirs.ids)}, then ${theirs.stop}` +
      (theirs.error ? ` (${theirs.error})` : ''),
    `  ours:   answered ${JSON.stringify(mine.ids)}, then ${mine.stop}` +
      (mine.status ? ` (${mine.status})` : ''),
  ].join('\n');
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const llhttp = process.versions.llhttp;
  if (Number(llhttp.split('.')[0]) < kLlhttpMajor) {
    console.log(`skipped: Node ${process.version} has llhttp ${llhttp}, ` +
      `older than ${kLlhttpMajor}`);
    process.exit(kSkipped);
  }
  const budgetMs = args.minutes * 60 * 1000;
  const differential = await Differential.start(args.binary);
  const started = Date.now();
  const tally = {tried: 0, agreed: 0, byClass: new Map(), failures: [], examples: new Map()};
  let next = 0;
  const worker = async () => {
    while (next < args.count && Date.now() - started < budgetMs) {
      const stream = streamAt(args.seed, next++);
      const bytes = stream.bytes();
      const result = await differential.run(bytes);
      ++tally.tried;
      if (result.broken) {
        tally.failures.push(`broken exchange: ${result.broken}\n  stream: ${stream.name}` +
          `\n  bytes:  ${escapeBytes(bytes)}`);
      } else if (!result.verdict) {
        ++tally.agreed;
      } else {
        const explanation = explain(result.verdict, stream.featuresOf(result.verdict.around));
        const key = classOf(result.verdict, explanation) + (explanation ? '' : ' [not listed]');
        tally.byClass.set(key, (tally.byClass.get(key) || 0) + 1);
        if (!tally.examples.has(key)) tally.examples.set(key, stream);
        if (!explanation) tally.failures.push(describe(stream, bytes, result, key));
        else if (args.all && result.verdict.desync) {
          console.log(describe(stream, bytes, result, key) + '\n');
        }
      }
    }
  };
  await Promise.all(Array.from({length: args.parallel}, worker));
  const seconds = ((Date.now() - started) / 1000).toFixed(1);

  for (const failure of tally.failures) console.log(failure + '\n');
  if (args.shrink) {
    console.log('smallest streams found, one for each kind of difference:');
    for (const [key, stream] of [...tally.examples].sort()) {
      const smallest = await shrink(differential, stream);
      console.log(`  ${key}\n    ${escapeBytes(smallest.bytes())}`);
    }
    console.log('');
  }
  const trouble = await differential.stop();
  const differences = tally.tried - tally.agreed;
  console.log(`llhttp ${llhttp} (Node ${process.version}), seed ${args.seed}: ` +
    `${tally.tried} streams in ${seconds} s, ` +
    `${tally.agreed} agreements, ${differences} differences`);
  for (const [key, count] of [...tally.byClass].sort()) console.log(`  ${count}\t${key}`);
  if (trouble) console.log(trouble);
  const incomplete = tally.tried < args.count;
  if (incomplete) console.log(`stopped after ${tally.tried} of ${args.count} streams`);
  const ok = tally.failures.length === 0 && !trouble && !incomplete;
  console.log(ok ? 'PASS' : `FAIL: ${tally.failures.length} unlisted differences`);
  process.exit(ok ? 0 : 1);
}

// Ended from outside, the run still stops the server that it started.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(1));

main().catch((error) => {
  console.error(error);
  process.exit(2);
});
