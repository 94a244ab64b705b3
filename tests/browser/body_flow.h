#pragma once
// A page script shared by the tests and the benchmarks of bodies that flow to the page.

namespace belvanto::test {

// Starts the page's downloads of /bench/body, each read as a stream (no faster than `rate`
// bytes per millisecond when rate is not 0, as a page that works on what it reads), and a small
// request every 250 ms from the start until the last body byte was read. window.flow records the
// time of the first body byte, of the end, and each small request's start, time and status.
inline constexpr const char* kBodiesFlow = R"JS(
((downloads, bytes, rate) => {
  const sleep = (ms) => new Promise(r => setTimeout(r, ms));
  const flow = window.flow = {first: 0, done: 0, got: [], failed: '', small: []};
  const reads = Array.from({length: downloads}, async (_, n) => {
    const answer = await fetch('/bench/body?bytes=' + bytes + '&n=' + n);
    const reader = answer.body.getReader();
    const start = performance.now();
    let got = 0;
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      got += value.byteLength;
      if (!flow.first) flow.first = performance.now();
      // Held short of its end while window.flowHold is set: a check beside the flow that takes
      // longer than the bodies on a busy machine still finds them under way.
      while (window.flowHold && got < bytes && bytes - got <= 4194304) await sleep(50);
      if (rate > 0) {
        const ahead = got / rate - (performance.now() - start);
        if (ahead > 0) await sleep(ahead);
      }
    }
    return got;
  });
  Promise.all(reads).then(got => { flow.got = got; flow.done = performance.now(); },
                          e => { flow.failed = String(e); flow.done = performance.now(); });
  (async () => {
    while (!flow.done) {
      const at = performance.now();
      let status = -1;
      try {
        const answer = await fetch('/sitzung?at=' + Math.round(at));
        await answer.text();
        status = answer.status;
      } catch (e) {}
      flow.small.push({at, ms: performance.now() - at, status});
      await sleep(250);
    }
  })();
  return 0;
})
)JS";

// Large bodies that flow while small answers are asked for. Each starts its bodies in the page and
// returns; window.flowing tells how they ended ({done, got} once all have).
inline constexpr const char* kLargeFlows = R"JS(
window.largeFlows = (() => {
  // Started after the call has returned: making the bodies of uploads takes a while.
  const flow = (starts) => {
    window.flowing = {done: false, got: []};
    setTimeout(() => Promise.all(starts()).then(got => { window.flowing = {done: true, got}; },
                                                e => { window.flowing = {done: true, got: ['failed: ' + e.name]}; }), 0);
    return 'started';
  };
  const read = (n) => fetch('/bench/body?bytes=' + n + '&fluss=' + Math.random()).then(r => r.arrayBuffer()).then(b => b.byteLength);
  return {
    nothing: () => flow(() => []),
    oneRead: () => flow(() => [read(250000000)]),
    // The page looks at the status and never reads the body, until the table is done.
    oneUnread: () => {
      window.unread = new AbortController();
      window.unreadStatus = 0;
      return flow(() => [fetch('/bench/body?bytes=250000000', {signal: window.unread.signal}).then(r => {
        window.unreadStatus = r.status;
        return new Promise(done => window.unread.signal.addEventListener('abort', () => done(r.status)));
      })]);
    },
    twelveDownloads: () => flow(() => Array.from({length: 12}, () => read(200000000))),
    sixUploads: () => flow(() => {
      const body = new Uint8Array(200000000).fill(97);
      return Array.from({length: 6}, () => fetch('/bench/empfang', {method: 'POST', body}).then(r => r.json()).then(j => j.bytes));
    }),
  };
})();
'ready'
)JS";

}  // namespace belvanto::test
