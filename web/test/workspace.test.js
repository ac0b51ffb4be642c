// Projects, the engine switcher, the copilot and video merges in a real
// browser against the real kavo-media with the studio test plugins and a
// test director plugin installed as "kavo-kling".
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { Core, OpenBrowser, FreshStudio, CloseAll, WaitFor, MissingPrerequisite } = require('./harness.js');

const missing = MissingPrerequisite();

describe('projects, engines, copilot and merge in the browser', { skip: missing || false }, () => {
  let core, browser, page, seen;

  before(async () => {
    core = new Core(['studio-lab', 'studio-desk']);
    await core.Start();
    browser = await OpenBrowser();
    ({ page, seen } = browser);
  });

  after(() => CloseAll(browser, core));

  beforeEach(() => FreshStudio(browser, core));

  const rows = () => page.$$eval('#queue-list .qitem', (els) => els.map((e) => e.querySelector('.qtitle').textContent));
  const stored = (key) => page.evaluate((k) => JSON.parse(window.localStorage.getItem(k) || 'null'), key);
  const hold = async (text) => {
    await page.click('button.seg[data-mode="text"]');
    await page.fill('#editor-text', text);
    await page.click('#hold-btn');
  };
  const options = (sel) => page.$$eval(sel + ' option', (o) => o.map((x) => x.textContent));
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
    await WaitFor('engines', async () => (await options('#engine-select')).length === 3);
    assert.deepEqual(await options('#engine-select'), ['Tất cả engine', 'Studio Desk Engine', 'Studio Lab Engine']);
    assert.deepEqual(await tabs(), ['studiolab.image', 'studiolab.video', 'studiolab.voice', 'studiolab.batch', 'desk.image']);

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
    await WaitFor('rotated to desk', async () => (await page.inputValue('#engine-select')) === 'studio-desk');
    await page.selectOption('#engine-select', 'studio-lab');

    // Picking a tool of the other plugin brings its engine; kept over a reload.
    await page.selectOption('#tool-select', 'desk.image', { force: true });  // the narrow screen's picker
    await WaitFor('engine followed', async () => (await page.inputValue('#engine-select')) === 'studio-desk');
    await page.reload();
    await WaitFor('kept', async () => (await page.inputValue('#engine-select').catch(() => '')) === 'studio-desk');
    assert.deepEqual(seen.errors, []);
  });
});
