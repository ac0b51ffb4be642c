// Projects, the engine switcher, the copilot and video merges in a real
// browser against the real kavo-media with the studio test plugins and a
// test director plugin installed as "kavo-kling".
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Core, OpenBrowser, FreshStudio, CloseAll, WaitFor, MissingPrerequisite, PNG_1x1 } = require('./harness.js');

const missing = MissingPrerequisite();

describe('projects, engines, copilot and merge in the browser', { skip: missing || false }, () => {
  let core, browser, page, seen;

  before(async () => {
    core = new Core(['studio-lab', 'studio-desk']);
    core.AddPlugin('studio-director', 'kavo-kling');
    await core.Start();
    browser = await OpenBrowser();
    ({ page, seen } = browser);
  });

  after(async () => {
    await CloseAll(browser, core);
    fs.rmSync(files, { recursive: true, force: true });
  });

  beforeEach(() => FreshStudio(browser, core));

  const rows = () => page.$$eval('#queue-list .qitem', (els) => els.map((e) => e.querySelector('.qtitle').textContent));
  const stored = (key) => page.evaluate((k) => JSON.parse(window.localStorage.getItem(k) || 'null'), key);
  const hold = async (text) => {
    await page.click('button.seg[data-mode="text"]');
    await page.fill('#editor-text', text);
    await page.click('#hold-btn');
  };
  const options = (sel) => page.$$eval(sel + ' option', (o) => o.map((x) => x.textContent));
  const files = fs.mkdtempSync(path.join(os.tmpdir(), 'kavo-workspace-'));
  const image = (name) => {
    const p = path.join(files, name);
    fs.writeFileSync(p, PNG_1x1);
    return p;
  };
  const tabs = () => page.$$eval('.tool-tab', (els) => els.map((e) => e.getAttribute('data-cap')));

  it('creates, switches, renames and deletes projects; deleted projects give their tasks to the default one', async () => {
    assert.deepEqual(await options('#project-select'), ['Dự án Mặc định', 'Tất cả dự án']);
    await hold('Việc của dự án mặc định');
    await WaitFor('held', async () => (await rows()).length === 1);

    await page.click('#project-manage');
    assert.equal(await page.isVisible('#project-list li[data-project="default"] .project-delete'), false, 'the default project stays');
    await page.fill('#project-new', 'Chiến dịch Tết');
    await page.click('#project-create');
    await WaitFor('switched', async () => (await page.$eval('#project-select', (s) => s.selectedOptions[0].textContent)) === 'Chiến dịch Tết');
    const projects = await stored('kavo.studio.projects.v1');
    const tet = projects.list.find((p) => p.name === 'Chiến dịch Tết');
    assert.match(tet.id, /^prj_[a-z0-9]+$/);
    assert.equal(projects.current, tet.id);
    await page.click('dialog[open] .dlg-close');
    assert.deepEqual(await rows(), [], 'a new project starts empty');
    await hold('Việc của chiến dịch');
    await WaitFor('held in the new project', async () => JSON.stringify(await rows()) === '["Việc của chiến dịch"]');
    await WaitFor('saved in the new project', async () =>
      ((await stored('kavo.studio.queue.v1')).find((t) => t.prompt === 'Việc của chiến dịch') || {}).projectId === tet.id);

    await page.selectOption('#project-select', 'all');
    await WaitFor('all projects', async () => (await rows()).length === 2);

    // Rename in place; the counts are shown.
    await page.click('#project-manage');
    const tetRow = `#project-list li[data-project="${tet.id}"]`;
    assert.equal(await page.textContent(`${tetRow} .project-count`), '1 task');
    await page.fill(`${tetRow} input`, 'Tết 2027');
    await page.press(`${tetRow} input`, 'Enter');
    await WaitFor('renamed', async () => (await options('#project-select')).includes('Tết 2027'));
    assert.equal((await stored('kavo.studio.projects.v1')).list.find((p) => p.id === tet.id).name, 'Tết 2027');

    // Delete after a confirmation: its task moves to the default project.
    await page.click(`${tetRow} .project-delete`);
    assert.equal(seen.dialogs.pop(), 'confirm: Xoá dự án "Tết 2027"? 1 task sẽ chuyển về Dự án Mặc định.');
    await WaitFor('deleted', async () => !(await page.isVisible(tetRow)));
    assert.equal(await page.textContent('#project-list li[data-project="default"] .project-count'), '2 task');
    await page.click('dialog[open] .dlg-close');
    await page.selectOption('#project-select', 'default');
    await WaitFor('both in default', async () => (await rows()).length === 2);
    await WaitFor('saved in default', async () => (await stored('kavo.studio.queue.v1')).every((t) => t.projectId === 'default'));
    assert.deepEqual(seen.errors, []);
  });

  it('lists the plugins as engines, filters the tool tabs, rotates, and follows the chosen tool', async () => {
    await WaitFor('engines', async () => (await options('#engine-select')).length === 4);
    assert.deepEqual(await options('#engine-select'), ['Tất cả engine', 'Đạo diễn thử Engine', 'Studio Desk Engine', 'Studio Lab Engine']);
    assert.deepEqual(await tabs(), ['studiolab.image', 'studiolab.video', 'studiolab.voice', 'studiolab.batch', 'desk.image', 'kling.clip']);

    await page.selectOption('#engine-select', 'studio-desk');
    await WaitFor('desk tools only', async () => JSON.stringify(await tabs()) === '["desk.image"]');
    assert.equal(await page.getAttribute('.tool-tab.on', 'data-cap'), 'desk.image', 'the engine brings its tool');
    assert.equal(await stored('kavo.studio.engine.v1'), 'studio-desk');

    await page.click('#engine-rotate');
    await WaitFor('rotated to lab', async () => (await page.inputValue('#engine-select')) === 'studio-lab');
    assert.deepEqual(await tabs(), ['studiolab.image', 'studiolab.video', 'studiolab.voice', 'studiolab.batch']);
    await page.click('#engine-rotate');
    await WaitFor('rotated to all', async () => (await page.inputValue('#engine-select')) === 'all');
    await page.click('#engine-rotate');
    await WaitFor('rotated to the director', async () => (await page.inputValue('#engine-select')) === 'kavo-kling');
    assert.deepEqual(await tabs(), ['kling.clip']);
    assert.equal(await page.textContent('.copilot-sub'), 'Viết kịch bản cho Đạo diễn thử Engine');
    await page.selectOption('#engine-select', 'studio-lab');

    // Picking a tool of the other plugin brings its engine; kept over a reload.
    await page.selectOption('#tool-select', 'desk.image', { force: true });  // the narrow screen's picker
    await WaitFor('engine followed', async () => (await page.inputValue('#engine-select')) === 'studio-desk');
    await page.reload();
    await WaitFor('kept', async () => (await page.inputValue('#engine-select').catch(() => '')) === 'studio-desk');
    assert.deepEqual(seen.errors, []);
  });

  it('asks the director for scenes with images, context and directive, and applies scenes and script; errors are told', async () => {
    await page.locator('#copilot').waitFor();
    assert.equal(await page.isVisible('#copilot-pill'), false, 'expanded at start');
    await page.click('button.seg[data-mode="text"]');
    await page.fill('#editor-text', 'Cảnh cũ một\n\nCảnh cũ hai');
    await page.setInputFiles('#copilot input[type=file]', [image('son.png'), image('hop.png')]);
    await WaitFor('attached', async () => (await page.$$eval('.catt:not(.pending)', (e) => e.length)) === 2);
    await page.fill('#copilot-input', 'Son môi đỏ');
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/plugins/kavo-kling/call')),
      page.press('#copilot-input', 'Enter'),
    ]);
    const body = JSON.parse(request.postData());
    assert.equal(body.method, 'kling.chat');
    const p = body.params;
    assert.equal(p.engine, 'all');
    assert.equal(p.context, 'Cảnh cũ một\n\nCảnh cũ hai');
    assert.match(p.directive, /^Bạn là đạo diễn AI/);
    assert.equal(p.message, '[SYSTEM DIRECTIVE] ' + p.directive + '\n[KỊCH BẢN HIỆN TẠI]\nCảnh cũ một\n\nCảnh cũ hai\n[YÊU CẦU]\nSon môi đỏ');
    assert.equal(p.images.length, 2);
    assert.match(p.images[0], /_uploads\/.*\/son-[0-9a-f]{8}\.png$/);
    assert.match(p.images[1], /_uploads\/.*\/hop-[0-9a-f]{8}\.png$/);

    await WaitFor('reply', () => page.isVisible('.cmsg-director:has-text("Đã viết 2 cảnh cho all")'));
    assert.deepEqual(await page.$$eval('#scene-cards textarea', (t) => t.map((x) => x.value)),
      ['Cảnh 1: Mở đầu về Son môi đỏ', 'Cảnh 2: Kết thúc về Son môi đỏ']);
    // Scene 1 starts on image 0; scene 2 ends on image 1 and, having no
    // start image, gets the uploaded image at its position.
    const slots = await page.$$eval('#scene-cards .card', (cards) => cards.map((c) =>
      [...c.querySelectorAll('.scene-slot')].map((s) => (s.querySelector('img') ? decodeURIComponent(s.querySelector('img').src) : ''))));
    assert.match(slots[0][0], /son-[0-9a-f]{8}\.png$/);
    assert.equal(slots[0][1], '');
    assert.match(slots[1][0], /hop-[0-9a-f]{8}\.png$/);
    assert.match(slots[1][1], /hop-[0-9a-f]{8}\.png$/);
    assert.equal(await page.$$eval('.catt', (e) => e.length), 0, 'attachments sent are cleared');

    // A refusal is shown in the dock; the scenes stay.
    await page.fill('#copilot-input', 'Viết lại #fail');
    await page.press('#copilot-input', 'Enter');
    await WaitFor('error', () => page.isVisible('.cmsg-error:has-text("Đạo diễn AI từ chối yêu cầu")'));
    assert.equal(await page.$$eval('#scene-cards textarea', (t) => t.length), 2);

    // Minimised to a pill and back.
    await page.click('#copilot-min');
    await WaitFor('pill', () => page.isVisible('#copilot-pill'));
    assert.equal(await page.isVisible('#copilot'), false);
    await page.click('#copilot-pill');
    await WaitFor('dock', () => page.isVisible('#copilot'));
    assert.deepEqual(seen.errors.filter((e) => !/status of 500/.test(e)), [], 'only the refused call');
  });

  it('reads and saves the director settings in the plugin, tests the connection, and keeps no key in the browser', async () => {
    await page.click('#copilot-settings');
    await WaitFor('settings read', async () => (await page.inputValue('#director-url')) === 'https://ai.example.test/v1');
    assert.equal(await page.getAttribute('#director-key', 'placeholder'), 'Chưa có key');
    assert.equal(await page.getAttribute('#director-key', 'type'), 'password');
    await page.click('#director-key-toggle');
    assert.equal(await page.getAttribute('#director-key', 'type'), 'text');
    await page.fill('#director-key', 'sk-test-12345678');
    await page.click('#director-test');
    await WaitFor('connection tested', async () => (await page.textContent('#director-status')) === 'Kết nối tốt: OK, gpt-4o-mini');
    assert.equal(await page.getAttribute('#director-key', 'placeholder'), 'Đã lưu: sk-…5678', 'a given key is saved first');
    assert.equal(await page.inputValue('#director-key'), '');
    await page.fill('#director-url', 'http://127.0.0.1:9/v1');
    await page.selectOption('#director-model', 'gpt-4o');
    await page.click('#director-save');
    await WaitFor('saved', () => page.isVisible('.toast-ok:has-text("Đã lưu cài đặt Đạo diễn AI")'));
    assert.deepEqual(await stored('kavo.studio.director.v1'), { endpoint: 'http://127.0.0.1:9/v1', model: 'gpt-4o' });
    const everything = await page.evaluate(() => JSON.stringify(Object.assign({}, window.localStorage)));
    assert.ok(!everything.includes('sk-test'), 'the key is not in local storage');
    await page.click('#copilot-settings');
    await WaitFor('read back', async () => (await page.inputValue('#director-model')) === 'gpt-4o');
    assert.equal(await page.inputValue('#director-url'), 'http://127.0.0.1:9/v1');
    // The model comes from the browser's own settings at once; the key's
    // mask only with the plugin's answer.
    await WaitFor('key mask read back', async () => (await page.getAttribute('#director-key', 'placeholder')) === 'Đã lưu: sk-…5678');
    await page.click('dialog[open] .dlg-close');
  });

  it('merges the finished videos of the project into a merge card, then ungroups and deletes with clips', async () => {
    const statuses = () => page.$$eval('#queue-list > .qitem .qmeta .badge', (b) => b.map((x) => x.textContent));
    await page.click('[data-action="merge"]');
    await WaitFor('too few', () => page.isVisible('.toast-error:has-text("Cần ít nhất 2 video đã xong để ghép")'));

    await page.click('.tool-tab[data-cap="studiolab.video"]');
    await page.click('button.seg[data-mode="text"]');
    await page.fill('#editor-text', 'Cảnh 1: Quảng cáo son môi đỏ mở đầu\n\nCảnh 2 - Quảng cáo son môi đỏ kết thúc');
    await page.click('#run-btn');
    await WaitFor('videos done', async () => JSON.stringify(await statuses()) === '["Xong","Xong"]');
    await page.click('.tool-tab[data-cap="studiolab.image"]');
    await page.fill('#editor-text', 'Ảnh không phải video');
    await page.click('#run-btn');
    await WaitFor('all done', async () => JSON.stringify(await statuses()) === '["Xong","Xong","Xong"]');

    await page.click('[data-action="merge"]');
    const card = '#queue-list > .qitem-merge';
    await page.locator(card).waitFor();
    assert.equal(await page.textContent(`${card} .qtitle`), 'Quảng cáo son môi đỏ (TVC Hoàn Chỉnh)');
    await WaitFor('merge done', async () => (await page.textContent(`${card} .qmeta .badge`)) === 'Xong');
    assert.equal(await page.$$eval('#queue-list > .qitem', (e) => e.length), 2, 'the sources are folded under the card');
    assert.equal(await page.textContent(`${card} .qmerge-toggle`), '2/2 nguồn đã xong');
    await page.click(`${card} .qmerge-toggle`);
    const sources = () => page.$$eval(`${card} .qmerge-sources li`, (l) => l.map((x) => x.querySelector('.qmerge-no').textContent + ' ' + x.querySelector('.qmerge-title').textContent));
    await WaitFor('sources unfolded', async () => (await sources()).length === 2);
    assert.deepEqual(await sources(), ['Cảnh 1 Cảnh 1: Quảng cáo son môi đỏ mở đầu', 'Cảnh 2 Cảnh 2 - Quảng cáo son môi đỏ kết thúc']);
    const saved = await WaitFor('saved merge', async () => {
      const q = await stored('kavo.studio.queue.v1');
      const merge = q.find((t) => t.isMergeGroup);
      return merge && merge.jobId && merge.status === 'done' && q;
    });
    const merge = saved.find((t) => t.isMergeGroup);
    const videos = saved.filter((t) => t.cap === 'studiolab.video');
    assert.deepEqual(merge.childIds, videos.map((t) => t.id));
    assert.ok(videos.every((t) => t.mergedParentId === merge.id));
    const job = (await core.Api('GET', '/api/jobs/' + merge.jobId)).body;
    assert.equal(job.capability || job.cap, 'studiolab.merge');
    assert.deepEqual(job.input.clips, videos.map((t) => t.files[0].path), 'the videos in the order they were made');
    await WaitFor('merged video shown', () => page.isVisible('#preview-media video'));

    // Ungroup: the clips are back in the list.
    await page.click(`${card} [data-merge="ungroup"]`);
    await WaitFor('ungrouped', async () => (await page.$$eval('#queue-list > .qitem', (e) => e.length)) === 4);
    // Merge them again, then delete that merge with its clips.
    await page.click('[data-action="merge"]');
    await WaitFor('second merge', async () => (await page.$$('#queue-list > .qitem-merge')).length === 2);
    await page.click(`${card} >> nth=0 >> [data-merge="delete"]`);
    assert.match(seen.dialogs.pop(), /^confirm: Xoá bản ghép "Quảng cáo son môi đỏ \(TVC Hoàn Chỉnh\)" và 2 clip nguồn khỏi hàng đợi\?/);
    await WaitFor('deleted with clips', async () => (await page.$$eval('#queue-list > .qitem', (e) => e.length)) === 2);
    assert.deepEqual(seen.errors, []);
  });
});
