// The real `kavo-media mcp` driven by the official MCP TypeScript client over
// stdio, with the binary test plugins. KAVO_MCP_MODE picks how the server
// reaches the studio: "local" (no core running: the service is built inside
// the MCP process) or "remote" (a core is started first on a port of its
// choosing, named to the MCP process by KAVO_MEDIA_ADDR, and the MCP process
// uses it over HTTP).
//
// Environment (set by ctest): KAVO_MEDIA_BIN, KAVO_TEST_PLUGINS (the
// assembled binary plugin folders), KAVO_MCP_MODE.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  InitializeResultSchema,
  SUPPORTED_PROTOCOL_VERSIONS,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

const BIN = process.env.KAVO_MEDIA_BIN;
const PLUGINS = process.env.KAVO_TEST_PLUGINS;
const MODE = process.env.KAVO_MCP_MODE || 'local';
const OURS = ['2024-11-05', '2025-03-26', '2025-06-18'];

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kavo-mcp-'));
const home = path.join(root, 'home');
const outputs = path.join(root, 'outputs');
const pluginsDir = path.join(root, 'plugins');
const env = {
  PATH: process.env.PATH,
  HOME: root,
  KAVO_MEDIA_HOME: home,
  KAVO_MEDIA_OUTPUTS: outputs,
  KAVO_MEDIA_PLUGINS_DIR: pluginsDir,
};

let core = null;         // the running core in remote mode
let coreOutput = '';
let coreURL = '';
let client = null;
let serverErr = '';      // what the MCP server wrote to standard error
const clientErrors = []; // protocol errors the client saw (late responses...)

// The echo plugin with a prompt and a skill bundle; the login plugin as is.
function installPlugins() {
  fs.mkdirSync(pluginsDir, { recursive: true });
  for (const name of ['bin-echo', 'bin-login']) {
    fs.cpSync(path.join(PLUGINS, name), path.join(pluginsDir, name), { recursive: true });
  }
  const echo = path.join(pluginsDir, 'bin-echo');
  const manifestPath = path.join(echo, 'manifest.json');
  const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  manifest.bundles = { prompts: 'prompts', skills: 'skills' };
  fs.writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));
  fs.mkdirSync(path.join(echo, 'prompts'), { recursive: true });
  fs.mkdirSync(path.join(echo, 'skills', 'draw'), { recursive: true });
  fs.writeFileSync(path.join(echo, 'prompts', 'portrait.md'), '# Chân dung\nMột người <đẹp> & vui\n');
  fs.writeFileSync(path.join(echo, 'prompts', 'chips.json'),
    JSON.stringify({ title: 'Gợi ý', chips: [{ label: 'Mèo', prompt: 'một con mèo' }, { label: 'Chó', prompt: 'một con chó' }] }));
  fs.writeFileSync(path.join(echo, 'skills', 'draw', 'SKILL.md'),
    '---\nname: "Vẽ ảnh"\ndescription: Cách dùng echo\n---\n# Vẽ\nGọi binecho_image.\n');
}

function startCore() {
  return new Promise((resolve, reject) => {
    core = spawn(BIN, ['--addr', '127.0.0.1:0', '--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const onData = (d) => {
      coreOutput += d.toString();
      const m = coreOutput.match(/Kavo Media Core đang chạy: (http:\/\/127\.0\.0\.1:\d+)/);
      if (m && !coreURL) {
        coreURL = m[1];
        env.KAVO_MEDIA_ADDR = coreURL;
        resolve();
      }
    };
    core.stdout.on('data', onData);
    core.stderr.on('data', onData);
    core.on('exit', (code) => reject(new Error(`core exited (${code}): ${coreOutput}`)));
  });
}

async function connect() {
  const transport = new StdioClientTransport({ command: BIN, args: ['mcp'], env, stderr: 'pipe' });
  transport.stderr.on('data', (d) => { serverErr += d.toString(); });
  const c = new Client({ name: 'kavo-test', version: '1.0.0' });
  c.onerror = (e) => clientErrors.push(e);
  await c.connect(transport);
  return c;
}

function text(result) {
  return result.content[0].text;
}

// Every process whose command line names our plugins folder.
function pluginProcesses() {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (cmd.includes(pluginsDir) && !/\) Z /.test(stat)) found.push(pid);
    } catch { /* gone */ }
  }
  return found;
}

async function eventually(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

before(async () => {
  assert.ok(BIN && PLUGINS, 'KAVO_MEDIA_BIN and KAVO_TEST_PLUGINS must be set');
  installPlugins();
  if (MODE === 'remote') await startCore();
  client = await connect();
});

after(async () => {
  if (client) await client.close();
  if (core) {
    core.kill('SIGTERM');
    await new Promise((r) => (core.exitCode !== null ? r() : core.on('exit', r)));
  }
  // No plugin process outlives the servers that started it.
  await eventually(() => pluginProcesses().length === 0, 'plugin processes to end');
  fs.rmSync(root, { recursive: true, force: true });
});

test('handshake answers every version the client can ask for', async () => {
  assert.deepEqual(client.getServerVersion(), { name: 'kavo-media', version: '1.2.0' });
  assert.equal(client.getServerCapabilities().tools.listChanged, true);
  assert.match(client.getInstructions(), /kavo_list_capabilities/);
  for (const v of SUPPORTED_PROTOCOL_VERSIONS) {
    const r = await client.request(
      { method: 'initialize', params: { protocolVersion: v, capabilities: {}, clientInfo: { name: 't', version: '1' } } },
      InitializeResultSchema);
    assert.equal(r.protocolVersion, OURS.includes(v) ? v : '2025-06-18', v);
  }
  await client.ping();
});

test('tools/list offers the static tools and one tool per ready capability', async () => {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.deepEqual(names.slice(0, 3), ['kavo_list_capabilities', 'kavo_plugin_login', 'kavo_job_status']);
  for (const n of ['binecho_image', 'binecho_voice', 'binlogin_image']) assert.ok(names.includes(n), n);
  const image = tools.find((t) => t.name === 'binecho_image');
  assert.equal(image.inputSchema.type, 'object');
  assert.deepEqual(image.inputSchema.required, ['prompt']);
  assert.equal(image.inputSchema.properties.size.default, 'small');
  assert.match(image.description, /Trả về đường dẫn file\.$/);
});

test('a synchronous call reports progress and returns its files', async () => {
  const seen = [];
  const result = await client.callTool(
    { name: 'binecho_image', arguments: { prompt: 'một con mèo', count: 2, behave: { steps: 3, stepMs: 30 } } },
    undefined, { onprogress: (p) => seen.push(p) });
  assert.equal(result.isError, false);
  assert.ok(seen.length >= 3, `progress seen: ${JSON.stringify(seen)}`);
  for (let i = 0; i < seen.length; i++) {
    assert.equal(seen[i].total, 100);
    if (i > 0) assert.ok(seen[i].progress >= seen[i - 1].progress);
  }
  const body = JSON.parse(text(result));
  assert.match(body.jobId, /^job_[0-9A-Z]{26}$/);
  assert.equal(body.files.length, 2);
  const links = result.content.filter((c) => c.type === 'resource_link');
  assert.equal(links.length, 2);
  for (const link of links) {
    assert.equal(link.mimeType, 'image/png');
    assert.ok(fs.existsSync(new URL(link.uri)), link.uri);
  }
});

test('an async call is followed with kavo_job_status until done', async () => {
  const started = await client.callTool({ name: 'binecho_voice', arguments: { prompt: 'xin chào', async: true } });
  const { jobId, hint } = JSON.parse(text(started));
  assert.match(hint, /kavo_job_status/);
  let status;
  await eventually(async () => {
    status = await client.callTool({ name: 'kavo_job_status', arguments: { jobId } });
    return JSON.parse(text(status)).status === 'done';
  }, 'the async job to finish');
  const links = status.content.filter((c) => c.type === 'resource_link');
  assert.equal(links.length, 1);
  assert.equal(links[0].mimeType, 'audio/wav');
  assert.ok(fs.existsSync(new URL(links[0].uri)));
});

test('aborting a call cancels its job in the core and no response arrives', async () => {
  const before = new Set(fs.existsSync(outputs) ? fs.readdirSync(outputs) : []);
  const abort = new AbortController();
  let progressed;
  const gotProgress = new Promise((r) => { progressed = r; });
  // The plugin reports "render" and then sleeps: nothing more is on its way
  // when the call is aborted.
  const call = client.callTool(
    { name: 'binecho_image', arguments: { prompt: 'chậm', behave: { mode: 'sleep', sleepMs: 60000 } } },
    undefined, { signal: abort.signal, onprogress: (p) => { if (/^render/.test(p.message)) progressed(); } });
  await gotProgress;
  abort.abort('user changed their mind');
  await assert.rejects(call);
  const jobDir = (await (async () => {
    let dirs = [];
    await eventually(() => (dirs = fs.readdirSync(outputs).filter((d) => !before.has(d))).length === 1, 'the job folder');
    return dirs;
  })())[0];
  await eventually(async () => {
    const r = await client.callTool({ name: 'kavo_job_status', arguments: { jobId: jobDir } });
    return JSON.parse(text(r)).status === 'cancelled';
  }, 'the job to be cancelled');
  if (MODE === 'remote') {
    // The core itself holds the cancelled job.
    const token = fs.readFileSync(path.join(home, 'local.token'), 'utf8').trim();
    const r = await fetch(`${coreURL}/api/jobs/${jobDir}`, { headers: { 'X-Kavo-Token': token } });
    assert.equal((await r.json()).status, 'cancelled');
  }
  await client.ping();
  assert.deepEqual(clientErrors, []);
});

test('a failing capability is an isError result with the user message', async () => {
  const result = await client.callTool({
    name: 'binecho_image',
    arguments: { prompt: 'x', behave: { mode: 'fail', code: -32004, message: 'bad_prompt', userMessage: 'Mô tả không hợp lệ' } },
  });
  assert.equal(result.isError, true);
  assert.equal(text(result), 'Mô tả không hợp lệ');
  const invalid = await client.callTool({ name: 'binecho_image', arguments: { count: 9 } });
  assert.equal(invalid.isError, true);
  assert.match(text(invalid), /\n- /);
});

test('prompts and skill resources of the plugins', async () => {
  const { prompts } = await client.listPrompts();
  const names = prompts.map((p) => p.name).sort();
  assert.deepEqual(names, ['bin-echo/chips', 'bin-echo/portrait']);
  const portrait = await client.getPrompt({ name: 'bin-echo/portrait' });
  assert.equal(portrait.description, 'Chân dung');
  assert.equal(portrait.messages[0].content.text, '# Chân dung\nMột người <đẹp> & vui\n');
  const chips = await client.getPrompt({ name: 'bin-echo/chips' });
  assert.equal(chips.messages[0].content.text, '## Mèo\nmột con mèo\n\n## Chó\nmột con chó');
  await assert.rejects(client.getPrompt({ name: 'bin-echo/none' }), /unknown prompt/);

  const { resources } = await client.listResources();
  assert.deepEqual(resources, [{
    uri: 'kavo://skills/bin-echo/draw/SKILL.md', name: 'Vẽ ảnh', description: 'Cách dùng echo', mimeType: 'text/markdown',
  }]);
  const read = await client.readResource({ uri: resources[0].uri });
  assert.match(read.contents[0].text, /Gọi binecho_image/);
  await assert.rejects(client.readResource({ uri: 'kavo://skills/bin-echo/none.md' }), /resource not found/);
});

test('a login announces that the tool list changed', async () => {
  let changed;
  const notified = new Promise((r) => { changed = r; });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed());
  const result = await client.callTool({ name: 'kavo_plugin_login', arguments: { plugin: 'bin-login' } });
  assert.equal(result.isError, false, text(result));
  assert.equal(text(result), 'Đăng nhập bin-login thành công. Có thể gọi lại tool.');
  await notified;
  const call = await client.callTool({ name: 'binlogin_image', arguments: { prompt: 'x' } });
  assert.equal(call.isError, false, text(call));
});

test('a core that refuses the token is reported, not bypassed', { skip: MODE !== 'remote' }, async () => {
  // Another data home whose token the running core does not know.
  const staleHome = path.join(root, 'stale-home');
  fs.mkdirSync(staleHome, { recursive: true });
  fs.writeFileSync(path.join(staleHome, 'local.token'), 'not-the-core-token\n', { mode: 0o600 });
  const transport = new StdioClientTransport({
    command: BIN, args: ['mcp'], env: { ...env, KAVO_MEDIA_HOME: staleHome }, stderr: 'pipe',
  });
  transport.stderr.on('data', () => {});
  const stale = new Client({ name: 'kavo-test-stale', version: '1.0.0' });
  await stale.connect(transport);
  try {
    const { tools } = await stale.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['kavo_list_capabilities', 'kavo_plugin_login', 'kavo_job_status']);
    const result = await stale.callTool({ name: 'kavo_list_capabilities', arguments: {} });
    assert.equal(result.isError, true);
    assert.equal(text(result), 'Thiếu hoặc sai token cục bộ');
  } finally {
    await stale.close();
  }
  // No service was built over the stale home (it would have made its folders).
  assert.deepEqual(fs.readdirSync(staleHome), ['local.token']);
});

test('standard error stays quiet in an ordinary session', () => {
  assert.equal(serverErr, '');
});
