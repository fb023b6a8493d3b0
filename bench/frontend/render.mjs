// Times two renders of the workspace in Chromium, each as the median and the fastest of several
// runs (on a busy machine the fastest run is the best estimate of the work itself), and sets
// each beside a peer measured in the same page: decoding the same data from JSON, which the
// interface pays anyway when the host's answer or event arrives.
//   listing:  100,000 entries put into the Local pane (sort, rows, footer) until layout is done
//   progress: one progress event (task figures changed, notify()) with 20 running tasks shown,
//             beside two panes that hold 100,000 entries each
import { startHost, launchBrowser, openApp } from '../../tests/e2e/harness.js';

const LISTING_RUNS = 11;
const PROGRESS_RUNS = 200;

const host = await startHost();
const browser = await launchBrowser();
try {
  const app = await openApp(browser, host);
  const { page } = app;
  const figures = await page.evaluate(async ([listingRuns, progressRuns]) => {
    const { state, notify } = await import('/js/store.js');
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const fastest = (list) => Math.min(...list);
    // Entries as a host sends them, in its order: folders first, then names in byte order.
    function listing(n, dir) {
      const entries = [];
      for (let i = 0; i < n; i++) {
        const hash = ((i * 2654435761) >>> 0).toString(36);
        const name = i % 50 === 0 ? `Folder-${hash}` : `${i % 3 ? 'f' : 'F'}ile-${hash}.${['txt', 'jpg', 'log', 'rs'][i % 4]}`;
        entries.push({ name, path: `${dir}/${name}`, kind: i % 50 === 0 ? 'dir' : 'file', size: (i * 7919) % 10000000,
          modified: 1700000000 + i, permissions: null });
      }
      return entries;
    }
    const text = JSON.stringify(listing(100000, '/data/big'));

    state.tabs.push({ id: 'bench', label: 'bench@example.org', params: { host: 'example.org' }, status: 'connected',
      remotePath: '/data/big', remoteEntries: JSON.parse(text), remoteSelected: [], remoteSelectAnchor: null, loading: false,
      sort: { col: 'name', dir: 'asc' } });
    state.layout.panes = [{ id: 'pane-0', tabId: null, flex: 1 }, { id: 'pane-1', tabId: 'bench', flex: 1 }];
    state.local.path = '/home/bench';
    state.local.entries = [];
    notify();
    document.body.offsetHeight;

    const render = [];
    const decode = [];
    for (let run = 0; run < listingRuns; run++) {
      let t0 = performance.now();
      const entries = JSON.parse(text);
      decode.push(performance.now() - t0);
      state.local.path = `/home/bench/${run}`;
      t0 = performance.now();
      state.local.entries = entries;
      notify();
      document.body.offsetHeight;
      render.push(performance.now() - t0);
      const rows = document.querySelectorAll('[data-pane="local"] .file-row').length;
      if (rows > 80 || rows < 10) throw new Error(`unexpected row count ${rows}`);
      await new Promise((r) => setTimeout(r, 50));
    }

    const tasks = Array.from({ length: 20 }, (_, i) => ({ id: `t${i}`, kind: i % 2 ? 'upload' : 'download',
      connectionId: 'bench', localPath: `/home/bench/f${i}`, remotePath: `/data/f${i}`, fileName: `file-${i}.bin`,
      totalBytes: 1e9, transferredBytes: 0, state: 'running', speed: 1e6, etaSecs: 1000 }));
    state.queueTasks = tasks;
    state.showQueue = true;
    notify();
    document.body.offsetHeight;
    const progress = [];
    const eventDecode = [];
    for (let run = 0; run < progressRuns; run++) {
      const task = tasks[run % tasks.length];
      const frame = JSON.stringify({ event: 'transfer-progress',
        payload: { id: task.id, transferred_bytes: task.transferredBytes + 65536, speed: 1e6 + run, eta_secs: 900 } });
      let t0 = performance.now();
      const { payload } = JSON.parse(frame);
      eventDecode.push(performance.now() - t0);
      t0 = performance.now();
      task.transferredBytes = payload.transferred_bytes;
      task.speed = payload.speed;
      task.etaSecs = payload.eta_secs;
      notify();
      document.body.offsetHeight;
      progress.push(performance.now() - t0);
    }
    return {
      listing: median(render), listingDecode: median(decode), listingMin: fastest(render), listingDecodeMin: fastest(decode),
      progress: median(progress), progressDecode: median(eventDecode), progressMin: fastest(progress),
      rows: document.querySelectorAll('.file-row').length,
    };
  }, [LISTING_RUNS, PROGRESS_RUNS]);

  const fmt = (ms) => `${ms.toFixed(2)} ms`;
  console.log(`listing of 100,000 entries into a pane (target < 150 ms): median ${fmt(figures.listing)}, ` +
    `fastest ${fmt(figures.listingMin)} of ${LISTING_RUNS}; decoding it from JSON: median ${fmt(figures.listingDecode)}, ` +
    `fastest ${fmt(figures.listingDecodeMin)}; ratio of medians ${(figures.listing / figures.listingDecode).toFixed(2)}`);
  console.log(`one progress event with 20 running tasks (target < 4 ms): median ${fmt(figures.progress)}, ` +
    `fastest ${fmt(figures.progressMin)} of ${PROGRESS_RUNS}; decoding the event: ${fmt(figures.progressDecode)}`);
  console.log(`row elements in the page: ${figures.rows}`);
  if (app.problems.length > 0) console.log(`page problems: ${app.problems.join('; ')}`);
  await page.close();
} finally {
  await browser.close();
  await host.stop();
}
