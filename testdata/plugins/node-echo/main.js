// node-echo: a Node.js test plugin speaking "kavo-sidecar/1" over stdin/stdout.
//
// No npm packages. One event loop: requests that wait use timers, so many
// run at once. Output lines are written synchronously (fs.writeSync) so that a
// planned exit never loses a line still queued in a stream. The switches are
// listed in testdata/plugins/README.md.
'use strict';

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const PROTOCOL = 'kavo-sidecar/1';
const PLUGIN_DIR = __dirname;
const DATA_DIR = process.env.KAVO_DATA_DIR || '';
const PID = process.pid;

function writeAllSync(fd, buf) {
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(fd, buf, off, buf.length - off);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      return; // the core went away
    }
  }
}

function outLine(text) { writeAllSync(1, Buffer.from(text + '\n', 'utf8')); }
function send(msg) { outLine(JSON.stringify(msg)); }
function reply(id, result) { send({ jsonrpc: '2.0', id, result }); }
function errData(retryable, userMessage, reason, stage) {
  const d = { retryable, userMessage };
  if (reason) d.reason = reason;
  if (stage) d.stage = stage;
  return d;
}
function replyError(id, code, message, data) {
  const error = { code, message };
  if (data !== undefined && data !== null) error.data = data;
  send({ jsonrpc: '2.0', id, error });
}
function replyCancelled(id) { replyError(id, -32001, 'cancelled', errData(false, 'Đã huỷ')); }
function notify(method, params) { send({ jsonrpc: '2.0', method, params }); }

function readJsonObject(p) {
  try {
    const v = JSON.parse(fs.readFileSync(p, 'utf8'));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

// Start-up switches: plugin-dir behave.json < data-dir behave.json < ECHO_BEHAVE.
function loadBehave() {
  const merged = readJsonObject(path.join(PLUGIN_DIR, 'behave.json'));
  if (DATA_DIR) Object.assign(merged, readJsonObject(path.join(DATA_DIR, 'behave.json')));
  if (process.env.ECHO_BEHAVE) {
    try {
      const v = JSON.parse(process.env.ECHO_BEHAVE);
      if (v && typeof v === 'object' && !Array.isArray(v)) Object.assign(merged, v);
    } catch (e) { /* ignored */ }
  }
  return merged;
}

const MANIFEST = readJsonObject(path.join(PLUGIN_DIR, 'manifest.json'));
if (!('id' in MANIFEST)) MANIFEST.id = process.env.KAVO_PLUGIN_ID || '';
const BEHAVE = loadBehave();
const BENCH = !!BEHAVE.bench;
const JOURNAL = BEHAVE.journal !== false && !BENCH;

const counts = {};
const jobs = new Map(); // jobId -> job
const attempts = new Map();
const state = { loggedIn: !!BEHAVE.loggedIn, account: BEHAVE.account || 'tester@echo' };

function journal(ev) {
  if (!JOURNAL || !DATA_DIR) return;
  try {
    if (!fs.statSync(DATA_DIR).isDirectory()) return;
    ev.pid = PID;
    fs.appendFileSync(path.join(DATA_DIR, 'echo-journal.jsonl'), JSON.stringify(ev) + '\n');
  } catch (e) { /* no journal */ }
}

function exitNow(code) {
  journal({ event: 'exit', code });
  process.exit(code);
}

function num(obj, key, def = 0) {
  const v = obj && typeof obj === 'object' ? obj[key] : undefined;
  return typeof v === 'number' ? v : def;
}

function findCap(id) {
  for (const c of MANIFEST.capabilities || []) {
    if (c && c.id === id && !('alias' in c)) return c;
  }
  return null;
}
function capIds() { return (MANIFEST.capabilities || []).filter((c) => c && !('alias' in c)).map((c) => c.id); }

// A job's cancellable sleep: resolves true after ms, false when cancelled first.
function makeJob(ignoreCancel) {
  const job = { cancelledFlag: false, ignoreCancel, wakers: new Set() };
  job.cancelled = () => job.cancelledFlag && !job.ignoreCancel;
  job.cancel = () => {
    job.cancelledFlag = true;
    if (!job.ignoreCancel) for (const w of job.wakers) w();
  };
  job.sleep = (ms) => new Promise((resolve) => {
    if (job.cancelled()) return resolve(false);
    if (ms <= 0) return resolve(true);
    const done = (ok) => { clearTimeout(t); job.wakers.delete(waker); resolve(ok); };
    const waker = () => done(false);
    const t = setTimeout(() => done(true), ms);
    job.wakers.add(waker);
  });
  return job;
}

// ------------------------------------------------------------------ media

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function makePng(w, h, seed) {
  const raw = Buffer.alloc(h * (1 + 3 * w));
  let o = 0;
  for (let y = 0; y < h; y++) {
    raw[o++] = 0;
    for (let x = 0; x < w; x++) {
      raw[o++] = ((x * 255 / Math.max(w - 1, 1)) | 0) ^ (seed & 0xff);
      raw[o++] = ((y * 255 / Math.max(h - 1, 1)) | 0) ^ ((seed >>> 8) & 0xff);
      raw[o++] = (seed >>> 16) & 0xff;
    }
  }
  const chunk = (kind, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(kind, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function makeWav(seconds, freq) {
  const rate = 8000;
  const n = rate * seconds;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVEfmt ', 8, 'ascii');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.trunc(8000 * Math.sin(2 * Math.PI * freq * i / rate)), 44 + 2 * i);
  return buf;
}

// ------------------------------------------------------------------ generate

const STAGES = [['prepare', 'Đang chuẩn bị'], ['render', 'Đang tạo'], ['encode', 'Đang mã hoá']];

function progress(g, stage, pct, message) {
  const p = { jobId: g.jobId, stage, pct };
  if (message) p.message = message;
  if (num(g.behave, 'etaSec')) p.etaSec = Math.trunc(num(g.behave, 'etaSec'));
  if (g.behave.preview) p.preview = g.behave.preview;
  notify('progress', p);
}

function writeOutputs(g) {
  const files = [];
  if (!g.outputDir) return files;
  fs.mkdirSync(g.outputDir, { recursive: true });
  const count = Math.max(1, Math.min(16, Math.trunc(num(g.input, 'count', 1))));
  const prompt = typeof g.input.prompt === 'string' ? g.input.prompt : '';
  for (let n = 1; n <= count; n++) {
    let data;
    let f;
    if (g.capType === 'voice') {
      const seconds = Math.max(1, Math.min(30, Math.trunc(num(g.input, 'seconds', 1))));
      data = makeWav(seconds, 220 + 110 * n);
      const p = path.join(g.outputDir, `voice-${n}.wav`);
      f = { path: p, mime: 'audio/wav', bytes: data.length, durationSec: seconds, hasAudio: true };
    } else {
      const px = { large: 32, medium: 16 }[g.input.size] || 8;
      data = makePng(px, px, (crc32(Buffer.from(prompt, 'utf8')) + n) >>> 0);
      const p = path.join(g.outputDir, `image-${n}.png`);
      f = { path: p, mime: 'image/png', bytes: data.length, width: px, height: px };
    }
    fs.writeFileSync(f.path, data);
    files.push(f);
  }
  return files;
}

// Progress steps, files and the answer; a cancellation answers -32001.
async function finish(g, id = g.id) {
  let steps = Math.max(0, Math.min(1000, Math.trunc(num(g.behave, 'steps', 3))));
  const stepMs = num(g.behave, 'stepMs', 0);
  if (Array.isArray(g.behave.progress)) {
    // Progress notifications exactly as given (jobId filled in when absent).
    for (const item of g.behave.progress) {
      if (g.job.cancelled()) return replyCancelled(g.id);
      const p = item && typeof item === 'object' && !Array.isArray(item) ? { ...item } : {};
      if (!('jobId' in p)) p.jobId = g.jobId;
      notify('progress', p);
      if (stepMs > 0 && !(await g.job.sleep(stepMs))) return replyCancelled(g.id);
    }
    steps = 0;
  }
  for (let i = 0; i < steps; i++) {
    if (g.job.cancelled()) return replyCancelled(g.id);
    const pct = steps === 3 ? [10, 50, 90][i] : Math.trunc((i + 1) * 95 / steps);
    const [stage, message] = STAGES[Math.min(i, 2)];
    progress(g, stage, pct, message);
    if (stepMs > 0 && !(await g.job.sleep(stepMs))) return replyCancelled(g.id);
  }
  if (g.job.cancelled()) return replyCancelled(g.id);
  let files;
  try {
    files = writeOutputs(g);
  } catch (e) {
    return replyError(g.id, -32099, 'write_failed: ' + e.message, errData(false, 'Không ghi được tệp kết quả'));
  }
  reply(id, {
    files,
    meta: {
      jobId: g.jobId, capability: g.capId, prompt: g.input.prompt || '', input: g.input, brain: g.brain,
      outputDir: g.outputDir, deadlineMs: g.deadlineMs, attempt: g.attempt, pid: PID, plugin: MANIFEST.id || '',
    },
  });
}

async function runGenerate(id, params) {
  const input = params.input && typeof params.input === 'object' && !Array.isArray(params.input) ? params.input : {};
  const b = input.behave;
  const behave = typeof b === 'string' ? { mode: b } : (b && typeof b === 'object' && !Array.isArray(b) ? b : {});
  const mode = behave.mode || 'ok';
  const g = {
    id, jobId: params.jobId || '', capId: params.capability || '', input,
    brain: params.brain === undefined ? null : params.brain, outputDir: params.outputDir || '',
    deadlineMs: num(params, 'deadlineMs'), behave, job: makeJob(!!behave.ignoreCancel || mode === 'hang'),
  };
  if (g.jobId) jobs.set(g.jobId, g.job);
  g.attempt = (attempts.get(g.jobId) || 0) + 1;
  attempts.set(g.jobId, g.attempt);
  try {
    const cap = findCap(g.capId);
    if (!cap) return replyError(id, -32602, 'unknown_capability: ' + g.capId, errData(false, 'Chức năng không tồn tại'));
    g.capType = cap.type || '';
    if (MANIFEST.requires_login && !state.loggedIn) {
      return replyError(id, -32002, 'login_required', errData(false, 'Cần đăng nhập', 'login_required', 'login'));
    }
    if (!(await g.job.sleep(num(behave, 'delayMs')))) return replyCancelled(id);
    await generateMode(g, mode);
  } finally {
    if (jobs.get(g.jobId) === g.job) jobs.delete(g.jobId);
  }
}

async function generateMode(g, mode) {
  const id = g.id;
  const bh = g.behave;
  switch (mode) {
    case 'ok':
      return finish(g);
    case 'sleep':
      progress(g, 'render', 20, 'Đang chờ');
      if (!(await g.job.sleep(num(bh, 'sleepMs', 60000)))) return replyCancelled(id);
      return finish(g);
    case 'hang':
      progress(g, 'render', 20, 'Đang treo');
      return new Promise(() => {}); // never settles; the event loop stays alive through stdin
    case 'fail': {
      const times = num(bh, 'times', -1);
      if (times >= 0 && g.attempt > times) return finish(g);
      if (bh.afterProgress !== false) progress(g, 'render', 40, 'Sắp lỗi');
      const code = Math.trunc(num(bh, 'code', -32010));
      const data = 'data' in bh ? bh.data
        : errData(typeof bh.retryable === 'boolean' ? bh.retryable : code === -32010,
          bh.userMessage || 'Lỗi tạm thời của plugin thử nghiệm', bh.reason || '');
      return replyError(id, code, bh.message || 'transient_failure', data);
    }
    case 'crash':
      progress(g, 'render', 30, 'Sắp dừng đột ngột');
      return exitNow(Math.trunc(num(bh, 'exitCode', 3)));
    case 'garbage': {
      const text = bh.text || 'this is not json';
      for (let i = 0; i < num(bh, 'lines', 25); i++) outLine(text);
      return finish(g);
    }
    case 'bigline': {
      const size = Math.trunc(num(bh, 'bytes', 8388608 + 1024));
      if (bh.valid) {
        const head = '{"jsonrpc":"2.0","method":"log","params":{"level":"debug","message":"';
        const tail = '"}}';
        outLine(head + 'x'.repeat(Math.max(0, size - head.length - tail.length)) + tail);
      } else {
        outLine('x'.repeat(size));
      }
      return finish(g);
    }
    case 'numeric-id':
      return finish(g, 'idValue' in bh ? bh.idValue : 7);
    default:
      return replyError(id, -32602, 'unknown behave mode: ' + mode, errData(false, 'Chế độ thử nghiệm không hợp lệ'));
  }
}

// ------------------------------------------------------------------ other methods

const delay = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));

async function runDescribe(id) {
  if (num(BEHAVE, 'describeDelayMs') > 0) await delay(num(BEHAVE, 'describeDelayMs'));
  const mode = BEHAVE.describe || 'ok';
  if (mode === 'silent') return;
  if (mode === 'crash') exitNow(4);
  if (mode === 'garbage') {
    for (let i = 0; i < num(BEHAVE, 'garbageLines', 25); i++) outLine(`garbage line ${i}`);
    return;
  }
  if (mode === 'error') return replyError(id, -32099, 'describe_broken', errData(false, 'Plugin lỗi khi mô tả'));
  const caps = capIds();
  if (mode === 'extra-cap') caps.push('undeclared.cap');
  const r = {
    protocol: mode === 'wrong-protocol' ? 'kavo-sidecar/0' : PROTOCOL,
    id: (MANIFEST.id || '') + (mode === 'wrong-id' ? '-wrong' : ''),
    version: (MANIFEST.version || '') + (mode === 'wrong-version' ? '.0' : ''),
    capabilities: caps,
    ready: mode !== 'not-ready',
  };
  if (mode === 'not-ready' && BEHAVE.describeReason) r.reason = BEHAVE.describeReason;
  reply(mode === 'numeric-id' ? 7 : id, r);
  const exitAfter = num(BEHAVE, 'exitAfterMs', -1);
  if (exitAfter >= 0) setTimeout(() => exitNow(Math.trunc(num(BEHAVE, 'exitCode', 3))), exitAfter);
}

function runHealth(id) {
  const b = loadBehave(); // re-read: tests flip health while the plugin runs
  const mode = b.health || 'ok';
  if (mode === 'silent') return;
  if (mode === 'error') return replyError(id, -32099, 'health_broken', errData(false, 'Plugin lỗi khi kiểm tra'));
  const r = {};
  if (mode !== 'invalid') r.status = mode === 'down' ? 'down' : 'ok';
  if (MANIFEST.requires_login) {
    r.login = { required: true, loggedIn: state.loggedIn };
    if (state.loggedIn) r.login.account = state.account;
  }
  if (jobs.size) r.busy = jobs.size;
  if (mode === 'down') r.detail = 'echo is down';
  reply(id, r);
}

async function runAuthLogin(id) {
  if (num(BEHAVE, 'loginDelayMs') > 0) await delay(num(BEHAVE, 'loginDelayMs'));
  const mode = BEHAVE.login || 'ok';
  if (mode === 'error') return replyError(id, -32002, 'login_failed', errData(true, 'Đăng nhập thất bại', 'login_failed'));
  state.loggedIn = mode !== 'fail';
  const r = { loggedIn: state.loggedIn };
  if (state.loggedIn) r.account = state.account;
  reply(id, r);
}

async function runExtra(id, method, params) {
  let b = params && typeof params === 'object' ? params.behave : undefined;
  b = typeof b === 'string' ? { mode: b } : (b && typeof b === 'object' ? b : {});
  const mode = b.mode || 'ok';
  const wait = num(b, 'delayMs') + (mode === 'sleep' ? num(b, 'sleepMs', 60000) : 0);
  if (wait > 0) await delay(wait);
  if (mode === 'crash') return exitNow(Math.trunc(num(b, 'exitCode', 3)));
  if (mode === 'fail') {
    const code = Math.trunc(num(b, 'code', -32010));
    return replyError(id, code, b.message || 'transient_failure',
      errData(typeof b.retryable === 'boolean' ? b.retryable : code === -32010, b.userMessage || 'Lỗi thử nghiệm'));
  }
  if (method === 'echo.ping') return reply(id, { pong: true, params, pid: PID });
  reply(id, { counts: { ...counts }, pid: PID, loggedIn: state.loggedIn, running: [...jobs.keys()] });
}

function handleLine(line) {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  const id = msg.id === undefined ? null : msg.id;
  const method = typeof msg.method === 'string' ? msg.method : '';
  const params = msg.params == null ? {} : msg.params;
  if (!method) return; // replies to requests of our own: node-echo sends none
  counts[method] = (counts[method] || 0) + 1;
  const ev = { event: 'recv', method, id };
  if (params && typeof params === 'object' && 'jobId' in params) ev.jobId = params.jobId;
  journal(ev);
  if (id === null) return;
  const fail = (e) => replyError(id, -32099, 'internal_error: ' + (e && e.message), errData(false, 'Lỗi nội bộ plugin'));
  switch (method) {
    case 'generate':
      if (BENCH) return reply(id, { files: [] });
      return void runGenerate(id, params).catch(fail);
    case 'describe':
      return void runDescribe(id).catch(fail);
    case 'health':
      return runHealth(id);
    case 'cancel': {
      // "found": a running job that this request cancelled.
      const job = jobs.get(params.jobId || '');
      const found = !!job && !job.cancelledFlag;
      if (job) job.cancel();
      return reply(id, { ok: true, found });
    }
    case 'shutdown': {
      const mode = BEHAVE.shutdown || 'exit';
      if (mode === 'ignore') return undefined;
      reply(id, {});
      if (mode !== 'answer-only') exitNow(0);
      return undefined;
    }
    case 'auth.status': {
      const r = { loggedIn: state.loggedIn };
      if (state.loggedIn) r.account = state.account;
      return reply(id, r);
    }
    case 'auth.login':
      return void runAuthLogin(id).catch(fail);
    case 'auth.logout':
      state.loggedIn = false;
      return reply(id, { ok: true });
    case 'echo.ping':
    case 'echo.stats':
      return void runExtra(id, method, params).catch(fail);
    default:
      return replyError(id, -32601, 'method not found: ' + method, errData(false, 'Plugin không hỗ trợ yêu cầu này'));
  }
}

function main() {
  if (BEHAVE.ignoreSigterm) process.on('SIGTERM', () => {});
  journal({ event: 'start' });
  // Lines are split by hand so that one line of any size is handled whole.
  let pending = Buffer.alloc(0);
  process.stdin.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    let nl;
    while ((nl = pending.indexOf(10)) >= 0) {
      const line = pending.subarray(0, nl).toString('utf8').trim();
      pending = pending.subarray(nl + 1);
      if (line) handleLine(line);
    }
  });
  process.stdin.on('end', () => {
    const line = pending.toString('utf8').trim();
    if (line) handleLine(line);
    // stdin closed: the core is gone. A plugin told to ignore shutdown lingers.
    if (BEHAVE.shutdown === 'ignore') {
      setInterval(() => {}, 3600 * 1000);
      return;
    }
    exitNow(0);
  });
}

main();
