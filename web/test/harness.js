// What the browser suite runs against: the real kavo-media in a temporary
// home with the studio test plugins, and Debian's Chromium driven by
// playwright-core with a fresh profile.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const BIN = process.env.KAVO_MEDIA_BIN || path.join(__dirname, '..', '..', 'build', 'release', 'kavo-media');
const PLUGINS_SRC = process.env.KAVO_STUDIO_PLUGINS || path.join(__dirname, '..', '..', 'testdata', 'plugins');
// The compiled test plugins assembled by the build (bin-login, ...).
const PLUGINS_BUILT = process.env.KAVO_TEST_PLUGINS_BUILT || path.join(path.dirname(BIN), 'testdata', 'plugins');
const CHROMIUM = process.env.KAVO_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function LoadPlaywright() {
  try {
    return require('playwright-core');
  } catch (e) {
    return null;
  }
}

// Why the suite cannot run here, or '' when it can.
function MissingPrerequisite() {
  if (!fs.existsSync(BIN)) return 'kavo-media not built: ' + BIN;
  if (!fs.existsSync(CHROMIUM)) return 'no browser at ' + CHROMIUM + ' (scripts/install-deps installs chromium)';
  if (!LoadPlaywright()) return 'playwright-core missing (scripts/install-deps runs npm ci)';
  return '';
}

// Waits until `check` returns a truthy value (polled), or fails with
// `what` after the deadline.
async function WaitFor(what, check, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A kavo-media server on 127.0.0.1 with its own home, outputs and plugins.
class Core {
  // `plugins`: the test plugin folders installed at start; `env`: extra
  // environment of the program (a catalogue service's address, ...).
  constructor(plugins = ['studio-lab', 'studio-hostile'], env = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kavo-studio-'));
    this.home = path.join(this.root, 'home');
    this.outputs = path.join(this.root, 'outputs');
    this.plugins = path.join(this.root, 'plugins');
    for (const d of [this.home, this.outputs, this.plugins]) fs.mkdirSync(d, { recursive: true });
    for (const name of plugins) this.AddPlugin(name);
    this.env = env;
    this.addr = '127.0.0.1:0';
    this.proc = null;
  }

  // Starts the program and resolves once it prints its address.
  async Start() {
    const env = Object.assign({}, process.env, { KAVO_MEDIA_HOME: this.home, KAVO_MEDIA_OUTPUTS: this.outputs }, this.env);
    const proc = spawn(BIN, ['--no-browser', '--addr', this.addr, '--plugins-dir', this.plugins],
      { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.on('exit', resolve));
    let err = '';
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('core did not start:\n' + err)), 20000);
      proc.stderr.on('data', (chunk) => {
        err += chunk;
        const m = /Kavo Media Core đang chạy: (http:\/\/[^\s]+)/.exec(err);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      proc.on('exit', (code) => reject(new Error('core exited with ' + code + ':\n' + err)));
    });
    this.url = url;
    this.addr = url.replace('http://', '');  // a restart keeps the port (and the page's origin)
    this.token = fs.readFileSync(path.join(this.home, 'local.token'), 'utf8').trim();
    return url;
  }

  // A polite stop cancels the running jobs; `crash` kills the program
  // outright, so its unfinished jobs come back "core_restarted".
  async Stop(crash) {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill(crash ? 'SIGKILL' : 'SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }

  // Forgets every job (the 404 case of a page that outlived its core's jobs).
  DropJobs() {
    for (const f of fs.readdirSync(this.home)) {
      if (f.startsWith('jobs.json')) fs.rmSync(path.join(this.home, f));
    }
  }

  // Adds a test plugin folder (under another folder name when `as` is
  // given); it is seen from the next start on.
  AddPlugin(name, as) {
    fs.cpSync(path.join(PLUGINS_SRC, name), path.join(this.plugins, as || name), { recursive: true });
  }

  // Adds a compiled test plugin; it is seen from the next start on.
  AddBuiltPlugin(name) {
    fs.cpSync(path.join(PLUGINS_BUILT, name), path.join(this.plugins, name), { recursive: true });
  }

  // Lets the studio-lab jobs waiting on "#gate" go on.
  OpenGate(plugin) {
    const dir = path.join(this.home, 'plugins-data', plugin);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'gate'), '');
  }

  async Api(method, route, body) {
    const res = await fetch(this.url + route, {
      method, headers: Object.assign({ 'X-Kavo-Token': this.token }, body ? { 'Content-Type': 'application/json' } : {}),
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, body: await res.json().catch(() => null) };
  }

  Cleanup() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// The studio draws what an action changed in its next animation frame, so
// each action of a test returns once that frame has been drawn: what the test
// reads next is what a person would see. An action that navigates leaves no
// frame of the old page to wait for.
function SettleAfterActions(page) {
  const nextFrame = () => page.evaluate(() => new Promise((r) => window.requestAnimationFrame(() => r())))
    .catch(() => {});
  for (const name of ['click', 'dblclick', 'fill', 'press', 'check', 'uncheck', 'selectOption', 'setInputFiles']) {
    const act = page[name].bind(page);
    page[name] = async (...args) => {
      const result = await act(...args);
      await nextFrame();
      return result;
    };
  }
}

// One browser with a fresh profile; one page whose console errors, page
// errors and dialogs are recorded.
async function OpenBrowser() {
  const { chromium } = LoadPlaywright();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, args: CHROMIUM_ARGS, viewport: { width: 1440, height: 900 },
  });
  const page = context.pages()[0] || (await context.newPage());
  SettleAfterActions(page);
  const seen = { errors: [], dialogs: [], requests: [], openStreams: new Set() };
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('pageerror', (e) => seen.errors.push('pageerror: ' + e.message));
  page.on('dialog', (d) => {
    seen.dialogs.push(d.type() + ': ' + d.message());
    d.type() === 'confirm' ? d.accept() : d.dismiss();
  });
  // Event streams open at the network level: a request to .../events that
  // has neither finished nor failed.
  page.on('request', (r) => {
    seen.requests.push(r.method() + ' ' + r.url());
    if (/\/api\/jobs\/[^/]+\/events$/.test(r.url())) seen.openStreams.add(r);
  });
  page.on('requestfinished', (r) => seen.openStreams.delete(r));
  page.on('requestfailed', (r) => seen.openStreams.delete(r));
  return {
    context, page, seen,
    async Close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the studio afresh for the next flow: local storage emptied (from a
// same-origin page without the studio, whose own pagehide would write its
// queue back), the page loaded until its first tool shows, and the records
// of earlier flows forgotten.
async function FreshStudio(browser, core) {
  const { page, seen } = browser;
  await page.goto(core.url + '/api/health');
  await page.evaluate(() => window.localStorage.clear());
  await page.goto(core.url);
  await page.locator('.tool-tab[data-cap="studiolab.image"]').waitFor();
  seen.errors.length = 0;
  seen.dialogs.length = 0;
}

async function CloseAll(browser, core) {
  if (browser) await browser.Close();
  if (core) {
    await core.Stop();
    core.Cleanup();
  }
}

// A small real PNG (1×1) for uploads.
const PNG_1x1 = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

module.exports = { PLUGINS_SRC, Core, OpenBrowser, FreshStudio, CloseAll, WaitFor, MissingPrerequisite, PNG_1x1 };
