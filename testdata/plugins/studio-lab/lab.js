// studio-lab: a Node.js test plugin for the web studio's browser suite.
// Speaks "kavo-sidecar/1" over stdin/stdout; every capability reports
// progress and writes real files: copies of the PNG, MP4 and WAV beside this
// file, or a text file with the job's input.
//
// What a job does is chosen by markers in its text input:
//   "#slow"   60 progress steps 500 ms apart (cancellable): a long job
//   "#rapid"  250 progress steps 60 ms apart (a steady stream of events)
//   "#fail"   progress, then an error whose texts are the plugin's
//             `failText` (see the manifest's "x-lab")
//   "#gate"   progress with pct -1 (unknown) until a file "gate" exists in
//             the plugin's data folder, then the normal steps
// Otherwise 4 steps 120 ms apart. The manifest's "x-lab" member may give
// `fileName` (base name of image outputs) and `failText`.
//
// `methods` (optional) maps further method names to functions of the
// call's params that return (or resolve) the result; a thrown
// {code, message, userMessage} is answered as that error.
'use strict';

const fs = require('fs');
const path = require('path');

function Run(pluginDir, methods) {
  const manifest = JSON.parse(fs.readFileSync(path.join(pluginDir, 'manifest.json'), 'utf8'));
  const lab = manifest['x-lab'] || {};
  const jobs = new Map();  // jobId -> {cancelled, wake}

  const send = (msg) => fs.writeSync(1, JSON.stringify(msg) + '\n');
  const reply = (id, result) => send({ jsonrpc: '2.0', id, result });
  const fail = (id, code, message, userMessage) =>
    send({ jsonrpc: '2.0', id, error: { code, message, data: { retryable: false, userMessage } } });
  const progress = (jobId, stage, pct, message) =>
    send({ jsonrpc: '2.0', method: 'progress', params: { jobId, stage, pct, message } });

  function sleep(job, ms) {
    return new Promise((resolve) => {
      if (job.cancelled) return resolve(false);
      const t = setTimeout(() => { job.wake = null; resolve(true); }, ms);
      job.wake = () => { clearTimeout(t); resolve(false); };
    });
  }

  function textOf(input) {
    return Object.values(input).filter((v) => typeof v === 'string').join(' ');
  }

  function capOf(id) {
    return (manifest.capabilities || []).find((c) => c.id === id) || null;
  }

  async function generate(id, params) {
    const input = params.input || {};
    const cap = capOf(params.capability);
    if (!cap) return fail(id, -32602, 'unknown_capability', 'Chức năng không tồn tại');
    const job = { cancelled: false, wake: null };
    jobs.set(params.jobId, job);
    try {
      const text = textOf(input);
      const slow = text.includes('#slow');
      const rapid = text.includes('#rapid');
      const steps = slow ? 60 : rapid ? 250 : 4;
      const stepMs = slow ? 500 : rapid ? 60 : 120;
      if (text.includes('#gate')) {
        // Unknown progress until the test opens the gate (a file in the
        // plugin's data folder).
        const gate = path.join(process.env.KAVO_DATA_DIR || pluginDir, 'gate');
        while (!fs.existsSync(gate)) {
          progress(params.jobId, 'submit', -1, 'Đang chờ máy chủ');
          if (!(await sleep(job, 100))) return fail(id, -32001, 'cancelled', 'Đã huỷ');
        }
      }
      for (let i = 1; i <= steps; i++) {
        progress(params.jobId, 'render', Math.round((i * 90) / steps), 'Đang tạo khung ' + i + '/' + steps);
        if (!(await sleep(job, stepMs))) return fail(id, -32001, 'cancelled', 'Đã huỷ');
        if (text.includes('#fail') && i === 2) {
          const t = lab.failText || 'Plugin thử nghiệm báo lỗi';
          return fail(id, -32099, 'lab_failure: ' + t, t);
        }
      }
      progress(params.jobId, 'postprocess', 95, 'Đang ghi file');
      reply(id, { files: writeFiles(cap, params.outputDir, input), meta: { account: 'lab@studio', capability: cap.id } });
    } finally {
      jobs.delete(params.jobId);
    }
  }

  function writeFiles(cap, dir, input) {
    fs.mkdirSync(dir, { recursive: true });
    const base = lab.fileName || 'ket-qua';
    const out = [];
    const put = (name, data, extra) => {
      const p = path.join(dir, name);
      fs.writeFileSync(p, data);
      out.push(Object.assign({ path: p, bytes: data.length }, extra));
    };
    const fixture = (name) => fs.readFileSync(path.join(__dirname, name));
    if (cap.type === 'video') {
      put(base + '.mp4', fixture('clip.mp4'), { mime: 'video/mp4', width: 64, height: 36, durationSec: 1 });
    } else if (cap.type === 'voice') {
      put(base + '.wav', fixture('tone.wav'), { mime: 'audio/wav', durationSec: 1, hasAudio: true });
    } else if (cap.type === 'test') {
      put(base + '.txt', Buffer.from(JSON.stringify(input, null, 2)), { mime: 'text/plain' });
    } else {
      const count = Math.max(1, Math.min(3, Math.trunc(Number(input.count) || 1)));
      for (let n = 1; n <= count; n++) put(base + '-' + n + '.png', fixture('tile.png'), { mime: 'image/png', width: 48, height: 48 });
    }
    return out;
  }

  function handle(msg) {
    const { id, method } = msg;
    const params = msg.params || {};
    if (id === undefined || id === null) return;
    switch (method) {
      case 'describe':
        return reply(id, { protocol: 'kavo-sidecar/1', id: manifest.id, version: manifest.version,
          capabilities: (manifest.capabilities || []).map((c) => c.id), ready: true });
      case 'health':
        return reply(id, { status: 'ok' });
      case 'generate':
        return void generate(id, params).catch((e) => fail(id, -32099, 'internal_error: ' + e.message, 'Lỗi nội bộ plugin'));
      case 'cancel': {
        const job = jobs.get(params.jobId);
        if (job) {
          job.cancelled = true;
          if (job.wake) job.wake();
        }
        return reply(id, { ok: true, found: !!job });
      }
      case 'shutdown':
        reply(id, {});
        return process.exit(0);
      default:
        if (methods && Object.prototype.hasOwnProperty.call(methods, method)) {
          return void Promise.resolve().then(() => methods[method](params)).then((result) => reply(id, result === undefined ? null : result),
            (e) => fail(id, e.code || -32099, e.message || String(e), e.userMessage || 'Lỗi plugin'));
        }
        return fail(id, -32601, 'method not found: ' + method, 'Plugin không hỗ trợ yêu cầu này');
    }
  }

  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (!line) continue;
      try { handle(JSON.parse(line)); } catch (e) { /* not a message */ }
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

module.exports = { Run };
