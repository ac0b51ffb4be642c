// The plugin hub, the store and plugin panels in a real browser against the
// real kavo-media: plugins installed from a zip made with `zip` and
// uploaded through the page, a stand-in catalogue service for the store,
// and test plugins whose panels change their state.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { PLUGINS_SRC, Core, OpenBrowser, FreshStudio, CloseAll, WaitFor, MissingPrerequisite } = require('./harness.js');
const { Catalogue } = require('./catalogue.js');

const missing = MissingPrerequisite();

// A plugin package as a zip made by `zip`: the test plugin folder (its
// manifest changed by `edit`), the shared lab.js and its fixtures, and a
// CHECKSUMS.sha256 over every file.
function MakeZip(dir, folder, edit) {
  const stage = fs.mkdtempSync(path.join(dir, 'pkg-'));
  const root = path.join(stage, 'pkg');
  fs.cpSync(path.join(PLUGINS_SRC, folder), root, { recursive: true });
  for (const f of ['lab.js', 'tile.png']) fs.copyFileSync(path.join(PLUGINS_SRC, 'studio-lab', f), path.join(root, f));
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'manifest.json'), 'utf8'));
  if (edit) edit(manifest);
  fs.writeFileSync(path.join(root, 'manifest.json'), JSON.stringify(manifest, null, 2));
  const files = fs.readdirSync(root, { recursive: true }).filter((f) => fs.statSync(path.join(root, f)).isFile());
  const sums = files.sort().map((f) =>
    crypto.createHash('sha256').update(fs.readFileSync(path.join(root, f))).digest('hex') + '  ' + f);
  fs.writeFileSync(path.join(root, 'CHECKSUMS.sha256'), sums.join('\n') + '\n');
  const zip = path.join(dir, manifest.id + '-' + manifest.version + '.zip');
  execFileSync('zip', ['-q', '-r', zip, '.'], { cwd: root });
  fs.rmSync(stage, { recursive: true, force: true });
  return zip;
}

describe('plugin hub, store and panels in the browser', { skip: missing || false }, () => {
  let core, catalogue, browser, page, seen;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavo-hub-'));

  before(async () => {
    catalogue = new Catalogue();
    await catalogue.Start();
    core = new Core(['studio-lab', 'studio-desk', 'studio-hostile'], { KAVO_MEDIA_BRAIN_URL: catalogue.url });
    await core.Start();
    browser = await OpenBrowser();
    ({ page, seen } = browser);
  });

  after(async () => {
    await CloseAll(browser, core);
    if (catalogue) await catalogue.Close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  beforeEach(() => FreshStudio(browser, core));

  const row = (id) => `#hub tr[data-plugin="${id}"]`;
  const stateOf = (id) => page.textContent(`${row(id)} .hub-state .badge`).catch(() => null);
  const openHub = async () => {
    await page.click('#chip-plugins');
    await page.locator(row('studio-lab')).waitFor();
  };
  const closeDialog = () => page.click('dialog[open] .dlg-close >> nth=-1');
  const toast = (kind, text) => WaitFor(`toast ${kind} "${text}"`, () => page.isVisible(`.toast-${kind}:has-text(${JSON.stringify(text)})`));

  it('lists the installed plugins; disables, enables and restarts one; shows its log', async () => {
    await openHub();
    const names = await page.$$eval('#hub tbody tr', (rows) => rows.map((r) => [r.getAttribute('data-plugin'),
      r.querySelector('.hub-name strong').textContent, !!r.querySelector('.badge-dev'), r.querySelector('.hub-version').textContent]));
    assert.deepEqual(names.map((n) => n[0]).sort(), ['studio-desk', 'studio-hostile', 'studio-lab']);
    assert.ok(names.every((n) => n[2] && n[3] === 'v1.0.0'), JSON.stringify(names));
    assert.match(await page.textContent(row('studio-desk')), /Plugin thử nghiệm có bảng quản lý tài khoản/);

    await page.click(`${row('studio-lab')} [data-act="disable"]`);
    await WaitFor('disabled', async () => (await stateOf('studio-lab')) === 'Đã tắt');
    await WaitFor('enable button', () => page.isVisible(`${row('studio-lab')} [data-act="enable"]`));
    // Closing the hub reloads the tiles: the lab's tool says it is off.
    await closeDialog();
    await WaitFor('tool disabled', async () => (await page.getAttribute('.tool-tab[data-cap="studiolab.image"] .dot', 'title')) === 'Đã tắt');
    await page.click('.tool-tab[data-cap="studiolab.image"]');
    await page.click('#tool-banner button');  // "Mở quản lý plugin"
    await page.click(`${row('studio-lab')} [data-act="enable"]`);
    await WaitFor('running again', async () => ['Đang chạy', 'Đã cài', 'Đang khởi động'].includes(await stateOf('studio-lab')));
    const before = (await core.Api('GET', '/api/plugins')).body.find((p) => p.id === 'studio-lab');
    await page.click(`${row('studio-lab')} [data-act="restart"]`);
    await toast('ok', 'Đã khởi động lại Studio Lab');
    const after = (await core.Api('GET', '/api/plugins')).body.find((p) => p.id === 'studio-lab');
    assert.notEqual(after.pid, before.pid, 'a new process');

    await page.click(`${row('studio-lab')} [data-act="logs"]`);
    await WaitFor('log text', async () => (await page.textContent('#plugin-log')) !== 'Đang tải…');
    assert.ok(seen.requests.includes('GET ' + core.url + '/api/plugins/studio-lab/logs?lines=200'));
    await page.click('#log-refresh');
    await closeDialog();
    await closeDialog();
    await WaitFor('ready again', async () => (await page.getAttribute('.tool-tab[data-cap="studiolab.image"] .dot', 'title')) === 'Sẵn sàng');
    assert.deepEqual(seen.errors, []);
  });

  it('installs an uploaded zip, shows its proposal, enables all and runs its tool; refuses a broken zip', async () => {
    const zip = MakeZip(dir, 'studio-addon');
    await openHub();
    await page.click('#hub .hub-tabs [data-tab="install"]');
    // A file that is not a plugin package: a clear message, nothing installed.
    const broken = path.join(dir, 'hong.zip');
    fs.writeFileSync(broken, 'không phải zip');
    await page.setInputFiles('#install-zip', broken);
    await WaitFor('refusal', () => page.isVisible('.toast-error:has-text("Không cài được plugin")'));
    assert.equal(await page.isVisible('#proposal'), false);

    await page.setInputFiles('#install-zip', zip);
    await page.locator('#proposal #enable-all').waitFor();
    const proposal = await page.textContent('#proposal');
    assert.match(proposal, /studio-addon v1\.0\.0/);
    assert.match(proposal, /Nhãn dán Addon addon\.sticker\s*Studio/);
    assert.match(proposal, /studio-desk\s*đã có/);
    assert.match(proposal, /studio-ghost\s*còn thiếu/);
    assert.match(proposal, /fs:outputs/);
    await page.click('#enable-all');
    await toast('ok', 'Đã bật studio-addon, studio-desk');
    assert.ok(seen.requests.includes('POST ' + core.url + '/api/plugins/studio-addon/enable'));
    assert.ok(!seen.requests.some((r) => r.includes('studio-ghost')), 'a missing dependency is not enabled');
    await page.click('#hub .hub-tabs [data-tab="installed"]');
    await page.locator(row('studio-addon')).waitFor();
    await closeDialog();

    await page.click('.tool-tab[data-cap="addon.sticker"]');
    await page.fill('#scene-cards textarea', 'Nhãn dán con mèo');
    await page.click('#run-btn');
    await WaitFor('done', async () => (await page.textContent('#queue-list .badge')) === 'Xong');
    await WaitFor('preview', () => page.isVisible('#preview-media img'));
    assert.deepEqual(seen.errors.filter((e) => !/status of 400/.test(e)), []);
  });

  it('shows the store with install, update and installed buttons; installs from it', async () => {
    catalogue.entries = [
      { id: 'studio-desk', name: 'Studio Desk', version: '1.0.0', author: 'Kavo', description: 'Bảng tài khoản' },
      { id: 'studio-lab', name: 'Studio Lab', version: '1.1.0', description: 'Bản mới' },
      { id: 'studio-sticker', name: 'Studio Sticker', version: '2.0.0', description: 'Nhãn dán từ kho', official: true },
    ];
    catalogue.zips.set('studio-sticker', fs.readFileSync(MakeZip(dir, 'studio-addon', (m) => {
      m.id = 'studio-sticker';
      m.name = 'Studio Sticker';
      m.version = '2.0.0';
      m.dependencies = [];
      m.capabilities[0].id = 'sticker.make';
      m.capabilities[0].title = 'Nhãn dán từ kho';
    })));
    await page.click('.nav-item[data-view="store"]');
    const card = (id) => `#hub-store .store-card[data-plugin="${id}"] .store-install`;
    await page.locator(card('studio-sticker')).waitFor();
    assert.equal(await page.textContent(card('studio-desk')), 'Đã cài đặt');
    assert.equal(await page.isDisabled(card('studio-desk')), true);
    assert.equal(await page.textContent(card('studio-lab')), 'Cập nhật (v1.1.0)');
    assert.equal(await page.textContent(card('studio-sticker')), 'Cài đặt');
    await page.click(card('studio-sticker'));
    await page.locator('#proposal:has-text("studio-sticker")').waitFor();
    assert.ok(catalogue.seen.includes('GET /v1/plugins/studio-sticker/download'));
    await page.click('#hub .hub-tabs [data-tab="store"]');
    await WaitFor('installed now', async () => (await page.textContent(card('studio-sticker'))) === 'Đã cài đặt');
    // An update replaces the installed version.
    catalogue.zips.set('studio-lab', fs.readFileSync(MakeZip(dir, 'studio-lab', (m) => { m.version = '1.1.0'; })));
    await page.click(card('studio-lab'));
    await page.locator('#proposal:has-text("studio-lab v1.1.0")').waitFor();
    await page.click('#hub .hub-tabs [data-tab="store"]');
    await WaitFor('updated', async () => (await page.textContent(card('studio-lab'))) === 'Đã cài đặt');
    await closeDialog();
    await page.locator('.tool-tab[data-cap="sticker.make"]').waitFor();
    assert.equal((await core.Api('GET', '/api/plugins')).body.find((p) => p.id === 'studio-lab').version, '1.1.0');
  });

  it('runs a panel whose actions change the plugin: prompt, select, confirm, refusal; a malformed view is told', async () => {
    await page.click('.nav-item[data-view="accounts"]');
    // Several plugins have panels: a picker.
    const items = await page.$$eval('.picker-item', (els) => els.map((e) => e.getAttribute('data-plugin') + '/' + e.getAttribute('data-panel')));
    assert.deepEqual(items.sort(), ['studio-desk/accounts', 'studio-desk/broken', 'studio-desk/down', 'studio-hostile/evil']);
    await page.click('.picker-item[data-panel="accounts"]');
    const panel = 'dialog[data-panel="accounts"]';
    await page.locator(`${panel} .panel-table`).waitFor();
    assert.equal(await page.textContent(`${panel} .dlg-title`), 'Tài khoản Desk');
    assert.match(await page.textContent(`${panel} .panel-text >> nth=0`), /Đang dùng: an@desk/);
    assert.equal(await page.isVisible(`${panel} .panel-text.muted`), true);
    assert.deepEqual(await page.$$eval(`${panel} th`, (e) => e.map((x) => x.textContent)), ['Tài khoản', 'Gói', 'Tín dụng', '']);
    assert.equal(await page.textContent(`${panel} .badge-done`), 'Pro');
    assert.equal(await page.textContent(`${panel} .cell-sub`), 'đang dùng');

    // Add (asks for the name in the page), then the row is there.
    await page.click(`${panel} .panel-action:has-text("Thêm tài khoản")`);
    await page.fill('.dlg-ask input', 'binh@desk');
    await page.click('.dlg-ask .ask-ok');
    await toast('ok', 'Đã thêm tài khoản');
    await WaitFor('new row', async () => (await page.$$(`${panel} tbody tr`)).length === 2);
    // Use it through the select.
    await page.selectOption(`${panel} .panel-select select`, 'binh@desk');
    await toast('ok', 'Đã đổi tài khoản');
    await WaitFor('used', async () => /Đang dùng: binh@desk/.test(await page.textContent(`${panel} .panel-text >> nth=0`)));
    // Remove the first after a confirmation.
    await page.click(`${panel} tbody tr >> nth=0 >> .panel-action`);
    assert.equal(seen.dialogs.pop(), 'confirm: Xoá tài khoản an@desk?');
    await toast('ok', 'Đã xoá an@desk');
    await WaitFor('one row', async () => (await page.$$(`${panel} tbody tr`)).length === 1);
    // A refusal is an error toast; the panel stays.
    await page.click(`${panel} .panel-action:has-text("Thử lỗi")`);
    await toast('error', 'Máy chủ tài khoản từ chối');
    await closeDialog();

    // A view that is not one: the user is told, the page keeps working.
    await page.click('.nav-item[data-view="accounts"]');
    await page.click('.picker-item[data-panel="broken"]');
    await WaitFor('malformed', () => page.isVisible('dialog[data-panel="broken"] .panel-error:has-text("Plugin trả về bảng điều khiển không hợp lệ")'));
    await closeDialog();
    // A panel whose method fails shows the plugin's message.
    await page.click('.nav-item[data-view="accounts"]');
    await page.click('.picker-item[data-panel="down"]');
    await WaitFor('failed', () => page.isVisible('dialog[data-panel="down"] .panel-error:has-text("Máy chủ tài khoản đang bảo trì")'));
    await closeDialog();
    await page.click('.tool-tab[data-cap="studiolab.image"]');  // the page still works
    assert.deepEqual(seen.errors.filter((e) => !/status of 500/.test(e)), []);
  });

  it('shows a hostile panel view as text and runs none of it', async () => {
    await page.click('.nav-item[data-view="accounts"]');
    await page.click('.picker-item[data-panel="evil"]');
    const panel = 'dialog[data-panel="evil"]';
    await page.locator(`${panel} .panel-table`).waitFor();
    await page.click(`${panel} .panel-actions .panel-action`);
    await WaitFor('result toast', () => page.isVisible('.toast-error'));
    await page.selectOption(`${panel} .panel-select select`, 'a');
    const report = await page.evaluate(() => ({
      pwned: window.__pwned,
      injected: document.querySelectorAll('dialog img, dialog script, dialog b, .toast img').length,
      text: document.querySelector('dialog[data-panel="evil"]').textContent,
    }));
    assert.equal(report.pwned, undefined);
    assert.equal(report.injected, 0);
    for (const where of ['view-title', 'text', 'column', 'cell', 'cell-text', 'sub', 'row-action', 'empty', 'action', 'select', 'help', 'option']) {
      assert.ok(report.text.includes(`<img src=x onerror="window.__pwned='${where}'">`), 'shown as text: ' + where);
    }
    assert.deepEqual(seen.errors, []);
  });

  it('has the copilot folded when no director plugin is installed, and says so when asked', async () => {
    await WaitFor('pill', () => page.isVisible('#copilot-pill'));
    assert.equal(await page.isVisible('#copilot'), false);
    await page.click('#copilot-pill');
    assert.equal(await page.textContent('#copilot-log'), 'Chưa cài plugin Đạo diễn AI (kavo-kling). Mở Kho plugin để cài.');
    await page.fill('#copilot-input', 'Viết kịch bản');
    await page.press('#copilot-input', 'Enter');
    await WaitFor('told', () => page.isVisible('.cmsg-error:has-text("Chưa cài plugin Đạo diễn AI")'));
    assert.ok(!seen.requests.some((r) => r.includes('/kavo-kling/')), 'nothing sent to an absent plugin');
    assert.deepEqual(seen.errors, []);
  });

  // Last: it removes a plugin the others need.
  it('removes a plugin others depend on only by force, after the core said why', async () => {
    await openHub();
    await page.click(`${row('studio-desk')} [data-act="remove"]`);
    await WaitFor('gone', async () => !(await page.isVisible(row('studio-desk'))));
    assert.deepEqual(seen.dialogs, [
      'confirm: Gỡ plugin Studio Desk? Các file kết quả vẫn còn trên ổ đĩa.',
      'confirm: Plugin studio-desk đang được dùng bởi: studio-addon\n\nVẫn gỡ bắt buộc? Các plugin kia có thể ngừng hoạt động.',
    ]);
    assert.ok(seen.requests.includes('DELETE ' + core.url + '/api/plugins/studio-desk?force=1'));
    assert.equal((await core.Api('GET', '/api/plugins')).body.some((p) => p.id === 'studio-desk'), false);

    // "Tài khoản" now opens the only panel left at once; with none left it says so.
    await closeDialog();
    await page.click('.nav-item[data-view="accounts"]');
    await page.locator('dialog[data-panel="evil"]').waitFor();
    assert.equal(await page.isVisible('.picker-item'), false);
    await closeDialog();
    await core.Api('POST', '/api/plugins/studio-hostile/disable');
    await openHub();  // closing the hub reloads the plugins
    await WaitFor('hostile off', async () => (await stateOf('studio-hostile')) === 'Đã tắt');
    await closeDialog();
    await page.click('.nav-item[data-view="accounts"]');
    await toast('info', 'Chưa có plugin nào cần quản lý tài khoản.');
  });
});
