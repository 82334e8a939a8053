'use strict';
// Runs one native pool job of the second module as a Promise that an
// AbortSignal can end: aborted before the call, it rejects at once and
// nothing is queued; aborted later, it rejects with the signal's reason at
// once, a job no pool thread has taken is cancelled (it never runs and its
// memory is released), and a running job completes with its result dropped.
// `start(done)` queues the job, returns its id, and `done` receives
// (err, result), or nothing for a cancelled job.
const { extra } = require('./load');
const { checkInteger } = require('./checks');

function poolJob(signal, start) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) throw signal.reason;
    let settled = false;
    let id = 0;
    const onAbort = () => {
      if (settled) return;
      settled = true;
      extra.cancel(id);
      reject(signal.reason);
    };
    id = start((...outcome) => {
      if (signal) signal.removeEventListener('abort', onAbort);
      if (settled || outcome.length === 0) return;
      settled = true;
      if (outcome[0]) reject(outcome[0]);
      else resolve(outcome[1]);
    });
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

// pixmill.concurrency([threads]): the number of pixmill's own threads, which
// run every asynchronous job of the public API (libuv's pool stays free for
// I/O); with `threads`, sets it first. By default the cores the process may
// use (its affinity mask and cgroup CPU quota), or PIXMILL_CONCURRENCY as
// read at load.
function concurrency(threads) {
  if (threads !== undefined) checkInteger(threads, 'threads', 1, 1024);
  return extra.concurrency(threads);
}

module.exports = { poolJob, concurrency };
