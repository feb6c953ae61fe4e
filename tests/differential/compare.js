'use strict';
// Reads what each side did with one stream as a sequence of answered requests and the way the
// connection stopped, and names the first place where the two disagree.

/// The K of a "/logs?n=K" target with K from 1 to 1000, which our server answers with K
/// lines; '*' for any other target, which matches any answer.
function targetId(target) {
  const m = /^\/logs\?n=(\d+)$/.exec(target);
  const k = m ? Number(m[1]) : 0;
  return k >= 1 && k <= 1000 ? k : '*';
}

/// llhttp's side: the requests it parsed and why it parsed no more:
///   'refused-head'  it refused the bytes where a request head should start;
///   'refused-body'  it refused the body of its last request (a framing error);
///   'in-body'       the stream ended inside the body of its last request;
///   'closed'        its last request ended the connection (Connection: close, HTTP/1.0);
///   'tunnel'        its last request switched protocols (CONNECT, Upgrade);
///   'open'          it waited for the next request.
function referenceOutcome(record) {
  const ids = record.requests.map((r) => targetId(r.target));
  const last = record.requests[record.requests.length - 1];
  let stop = 'open';
  if (record.tunnel) {
    stop = 'tunnel';
  } else if (last && !last.bodyComplete) {
    stop = record.error && !record.errorAtEnd ? 'refused-body' : 'in-body';
  } else if (last && !last.keepAlive) {
    stop = 'closed';
  } else if (record.error && !record.errorAtEnd) {
    stop = 'refused-head';
  }
  return {ids, stop, error: record.error};
}

/// Our side, from its replies: the requests it answered and why it answered no more:
///   'refused'  the HTTP layer refused the next request;
///   'closed'   its last reply closed the connection (`closedLive` tells whether it did so
///              before the stream ended, or only once it had read all of it);
///   'open'     it kept the connection and waited for more.
function ourOutcome(replies, replyId) {
  const last = replies[replies.length - 1];
  if (last && last.refusal) {
    return {ids: replies.slice(0, -1).map(replyId), stop: 'refused', status: last.status};
  }
  return {ids: replies.map(replyId), stop: last && last.closes ? 'closed' : 'open'};
}

const matches = (referenceId, ourId) => referenceId === '*' || referenceId === ourId;

// The kinds of disagreement. A desync is one where a request would be framed in two ways:
// both sides went on reading, and one answered bytes that the other took as a body.
const kKinds = {
  'different-requests': {desync: true,
    text: 'both answered a request at the same place, but not the same one'},
  'ours-answers-llhttp-body': {desync: true,
    text: 'ours answered a request that llhttp read as body or as an unfinished head'},
  'ours-answers-refused-body': {desync: true,
    text: 'ours answered a request inside bytes that llhttp refused as a broken body'},
  'llhttp-answers-our-body': {desync: true,
    text: 'llhttp answered a request that ours read as body or as an unfinished head'},
  'ours-refuses': {desync: false, text: 'ours refused a request that llhttp answered'},
  'ours-closes': {desync: false, text: 'ours closed the connection where llhttp read on'},
  'llhttp-refuses': {desync: false, text: 'llhttp refused a request that ours answered'},
  'llhttp-closes': {desync: false, text: 'llhttp closed the connection where ours read on'},
  'llhttp-tunnels': {desync: false,
    text: 'llhttp switched protocols where ours read on as HTTP'},
};

/// The first disagreement between the two sides, or null when they answered the same
/// requests. `around` holds the Ks of the requests where the cause is to be found: the last
/// one both answered, and the first disputed one unless a side simply stopped after the
/// former. `needsLiveness`: ours closed after its last answer, and whether it did so before
/// the stream ended decides the kind.
function compare(reference, ours) {
  const a = reference.ids;
  const b = ours.ids;
  let p = 0;
  while (p < a.length && p < b.length && matches(a[p], b[p])) ++p;
  const agreed = p > 0 ? [b[p - 1]] : [];
  const verdict = (kind, disputed) => ({kind, ...kKinds[kind],
    around: /closes|tunnels/.test(kind) ? agreed : [...agreed, disputed]});
  if (p < a.length && p < b.length) return verdict('different-requests', a[p]);
  if (a.length === b.length) return null;
  if (a.length > b.length) {
    if (ours.stop === 'refused') return verdict('ours-refuses', a[p]);
    if (ours.stop === 'closed' && ours.closedLive === undefined) return {needsLiveness: true};
    if (ours.stop === 'closed' && ours.closedLive) return verdict('ours-closes', a[p]);
    return verdict('llhttp-answers-our-body', a[p]);
  }
  switch (reference.stop) {
    case 'refused-head': return verdict('llhttp-refuses', b[p]);
    case 'closed': return verdict('llhttp-closes', b[p]);
    case 'tunnel': return verdict('llhttp-tunnels', b[p]);
    case 'refused-body': return verdict('ours-answers-refused-body', b[p]);
    default: return verdict('ours-answers-llhttp-body', b[p]);
  }
}

module.exports = {compare, referenceOutcome, ourOutcome, targetId, kKinds};
