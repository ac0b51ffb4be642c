// Speed figures of the web studio, measured in Debian's Chromium against the
// real kavo-media (never part of `make test`):
//   - weight of the three served files;
//   - time from navigation to the first tool tabs on screen;
//   - with 400 tasks in the queue and progress events arriving at about
//     50 per second: render passes per animation frame and main-thread long
//     tasks (the browser's long-task observer).
// Usage: node bench/studio.js [--secs S]   (KAVO_MEDIA_BIN as for the tests)
'use strict';

const path = require('path');
const { Core, OpenBrowser } = require(path.join(__dirname, '..', 'web', 'test', 'harness.js'));

const SECS = Number((process.argv.indexOf('--secs') > 0 && process.argv[process.argv.indexOf('--secs') + 1]) || 10);

// Installed before the page's own script: counts animation-frame callbacks
// per frame (the studio renders only from one) and their duration, long
// tasks and the moment the first tool tab appears.
const PROBE = `(() => {
  const stats = { frames: 0, maxPerFrame: 0, multi: 0, longTasks: [], firstTiles: 0, events: 0 };
  window.__studioBench = stats;
  // Callbacks of one frame share its timestamp.
  let frameTime = -1;
  let inFrame = 0;
  const raf = window.requestAnimationFrame.bind(window);
  stats.renderMs = [];
  window.requestAnimationFrame = (cb) => raf((t) => {
    if (t !== frameTime) {
      frameTime = t;
      inFrame = 0;
      stats.frames++;
    }
    inFrame++;
    stats.maxPerFrame = Math.max(stats.maxPerFrame, inFrame);
    if (inFrame === 2) stats.multi++;
    const start = performance.now();
    cb(t);
    stats.renderMs.push(performance.now() - start);
  });
  new PerformanceObserver((list) => { for (const e of list.getEntries()) stats.longTasks.push(e.duration); })
    .observe({ type: 'longtask', buffered: true });
  new MutationObserver((_, obs) => {
    if (document.querySelector('.tool-tab')) { stats.firstTiles = performance.now(); obs.disconnect(); }
  }).observe(document, { childList: true, subtree: true });
  const ES = window.EventSource;
  window.EventSource = function (url) {
    const es = new ES(url);
    es.addEventListener('progress', () => { stats.events++; });
    return es;
  };
})();`;

function SeedTasks(n) {
  const tasks = [];
  const t0 = Date.now() - n * 60000;
  for (let i = 0; i < n; i++) {
    tasks.push({
      id: 'seed_' + i, jobId: 'job_seed' + i, cap: 'studiolab.image', capTitle: 'Ảnh Lab', type: 'image', icon: 'image',
      plugin: 'studio-lab', prompt: 'Task mẫu số ' + i + ' với mô tả dài vừa phải để đo', input: { prompt: 'x' }, images: [],
      status: i % 7 === 0 ? 'failed' : 'done', stage: 'done', pct: 100, message: '', files: [],
      error: i % 7 === 0 ? { message: 'x', data: { userMessage: 'Lỗi mẫu' } } : null, meta: null,
      createdAt: new Date(t0 + i * 60000).toISOString(), finishedAt: new Date(t0 + i * 60000 + 5000).toISOString(), projectId: 'default',
    });
  }
  return tasks;
}

async function main() {
  const core = new Core();
  await core.Start();
  const browser = await OpenBrowser();
  const { page } = browser;
  try {
    const sizes = {};
    for (const f of ['/', '/app.js', '/app.css']) sizes[f] = (await (await fetch(core.url + f)).arrayBuffer()).byteLength;
    const total = sizes['/'] + sizes['/app.js'] + sizes['/app.css'];

    await browser.context.addInitScript(PROBE);
    // First tiles: a warm core (plugins scanned), a fresh page load, five runs.
    const firsts = [];
    for (let i = 0; i < 5; i++) {
      await page.goto(core.url);
      await page.waitForSelector('.tool-tab');
      firsts.push(await page.evaluate(() => window.__studioBench.firstTiles));
    }
    firsts.sort((a, b) => a - b);

    // 400 tasks in the queue (397 seeded + 3 live ones streaming progress).
    // (Seeded from a page without the studio, whose pagehide would save its own queue.)
    await page.goto(core.url + '/api/health');
    await page.evaluate((tasks) => window.localStorage.setItem('kavo.studio.queue.v1', JSON.stringify(tasks)), SeedTasks(397));
    await page.goto(core.url);
    await page.waitForSelector('.qitem');
    await page.click('button.seg[data-mode="text"]');
    await page.fill('#editor-text', 'Một #rapid\n\nHai #rapid\n\nBa #rapid');
    await page.click('#run-btn');
    await page.waitForFunction(() => window.__studioBench.events > 0);
    await page.evaluate(() => {
      const s = window.__studioBench;
      Object.assign(s, { frames: 0, maxPerFrame: 0, multi: 0, longTasks: [], events: 0, renderMs: [] });
    });
    await new Promise((r) => setTimeout(r, SECS * 1000));
    const load = await page.evaluate(() => JSON.parse(JSON.stringify(window.__studioBench)));
    const rows = await page.$$eval('.qitem', (e) => e.length);
    const sorted = load.renderMs.slice().sort((a, b) => a - b);
    const q = (f) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))] : 0).toFixed(1);

    const lines = [
      ['weight of index.html + app.js + app.css', `${total} B (${sizes['/']} + ${sizes['/app.js']} + ${sizes['/app.css']})`, '≤ 300 KB'],
      ['navigation → first tool tabs (median of 5; min–max)', `${firsts[2].toFixed(0)} ms (${firsts[0].toFixed(0)}–${firsts[4].toFixed(0)})`, '≤ 300 ms'],
      [`${rows} tasks, progress events for ${SECS} s`, `${(load.events / SECS).toFixed(1)} events/s`, '≈ 50/s'],
      ['render passes per animation frame (max)', `${load.maxPerFrame} (frames with more than one: ${load.multi} of ${load.frames})`, '≤ 1'],
      ['time of one render pass (median / 95th percentile / max)', `${q(0.5)} / ${q(0.95)} / ${q(1)} ms over ${load.renderMs.length} passes`, '-'],
      ['main-thread long tasks (> 50 ms) meanwhile', `${load.longTasks.length}${load.longTasks.length ? ', longest ' + Math.max(...load.longTasks).toFixed(0) + ' ms' : ''}`, 'none'],
    ];
    for (const [what, got, target] of lines) console.log(`| ${what} | ${got} | ${target} |`);
  } finally {
    await browser.Close();
    await core.Stop();
    core.Cleanup();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
