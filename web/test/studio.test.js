// The studio in a real browser (Debian's Chromium through playwright-core)
// against the real kavo-media and the studio test plugins (studio-lab,
// studio-hostile): every flow goes through the page as a user would.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Core, OpenBrowser, FreshStudio, CloseAll, WaitFor, MissingPrerequisite, PNG_1x1 } = require('./harness.js');

const missing = MissingPrerequisite();

describe('studio in the browser', { skip: missing || false }, () => {
  let core;
  let browser;
  let page;
  let seen;
  const files = fs.mkdtempSync(path.join(os.tmpdir(), 'kavo-uploads-'));
  const fileNamed = (name) => {
    const p = path.join(files, name);
    fs.writeFileSync(p, PNG_1x1);
    return p;
  };

  before(async () => {
    core = new Core();
    await core.Start();
    browser = await OpenBrowser();
    page = browser.page;
    seen = browser.seen;
  });

  after(async () => {
    await CloseAll(browser, core);
    fs.rmSync(files, { recursive: true, force: true });
  });

  // Each flow starts from an empty queue and a fresh page.
  beforeEach(() => FreshStudio(browser, core));

  const rows = () => page.$$eval('#queue-list .qitem', (els) => els.map((e) => ({
    id: e.getAttribute('data-task'),
    status: e.querySelector('.badge').textContent,
    title: e.querySelector('.qtitle').textContent,
  })));
  const stored = () => page.evaluate(() => JSON.parse(window.localStorage.getItem('kavo.studio.queue.v1') || '[]'));
  // The saved queue once it satisfies `ok` (it is written at most every 200 ms).
  const savedWhen = (what, ok) => WaitFor('saved queue: ' + what, async () => {
    const saved = await stored();
    return ok(saved) && saved;
  });
  const statuses = async () => (await rows()).map((r) => r.status);
  const waitIds = (what, want) => WaitFor(what, async () => JSON.stringify((await rows()).map((r) => r.id)) === JSON.stringify(want))
    .catch(async (e) => { throw new Error(e.message + '; queue: ' + JSON.stringify(await rows())); });
  const useText = async (text) => {
    await page.click('button.seg[data-mode="text"]');
    await page.fill('#editor-text', text);
  };
  const waitStatuses = (what, want, ms) => WaitFor(what, async () => {
    const got = await statuses();
    return got.length === want.length && got.every((s, i) => s === want[i]);
  }, ms).catch(async (e) => {
    throw new Error(e.message + '; queue: ' + JSON.stringify(await rows()));
  });

  it('opens with the token cookie, no console error, and the tools as the schemas say', async () => {
    const cookies = await browser.context.cookies(core.url);
    const token = cookies.find((c) => c.name === 'kavo_token');
    assert.ok(token, 'kavo_token cookie set');
    assert.equal(token.value, core.token);
    assert.equal(token.httpOnly, true);
    assert.equal(token.sameSite, 'Strict');
    assert.ok(!seen.requests.some((r) => r.includes(core.token)), 'the token never appears in a URL');
    assert.equal(await page.title(), 'Kavo Media Studio');
    assert.equal(await page.getAttribute('html', 'lang'), 'vi');
    await WaitFor('version chip', async () => (await page.textContent('#chip-version')) === 'v1.2.0 · 09/11/2026');
    assert.equal(await page.textContent('#chip-plugins'), '2 plugin sẵn sàng');

    // Tools sorted by order, the merge tool kept out.
    const caps = await page.$$eval('.tool-tab', (els) => els.map((e) => e.getAttribute('data-cap')));
    assert.deepEqual(caps, ['studiolab.image', 'studiolab.video', 'studiolab.voice', 'studiolab.batch', 'hostile.image']);
    assert.match(await page.textContent('.tool-tab[data-cap="studiolab.image"]'), /Ảnh Lab\s*Studio Lab/);

    // The form of studiolab.image, property by property.
    const form = '#tool-form';
    assert.deepEqual(await page.$$eval(`${form} [data-field="style"] .toggle`, (b) => b.map((x) => x.textContent)),
      ['Hoạt hình', 'Ảnh thật', 'Phác thảo']);
    assert.equal(await page.getAttribute(`${form} [data-field="style"] .toggle.on`, 'data-value'), 'photo');
    assert.equal(await page.textContent(`${form} [data-field="style"] .required`), '*');
    assert.deepEqual(await page.$$eval(`${form} [data-field="quality"] option`, (o) => o.map((x) => x.textContent)),
      ['— chọn —', 'Bản nháp nhanh chóng', 'Tiêu chuẩn', 'Chất lượng cao nhất']);
    assert.deepEqual(await page.$eval(`${form} [data-field="count"] input`, (i) => [i.type, i.min, i.max, i.value]), ['number', '1', '3', '1']);
    assert.equal(await page.$eval(`${form} [data-field="hdr"] input`, (i) => i.type), 'checkbox');
    assert.equal(await page.$eval(`${form} [data-field="keywords"] textarea`, (i) => i.placeholder), 'Mỗi dòng một giá trị');
    assert.equal(await page.$eval(`${form} [data-field="notes"] textarea`, (i) => !!i), true);
    assert.equal(await page.$eval(`${form} [data-field="negative"] input`, (i) => i.type), 'text');
    assert.equal(await page.$$eval(`${form} [data-field="soundtrack"] input[type=file]`, (i) => i.length), 1);
    // Prompt, image fields and the model are not form fields.
    for (const name of ['prompt', 'image', 'refs', 'model']) {
      assert.equal(await page.$$eval(`${form} [data-field="${name}"]`, (e) => e.length), 0, name);
    }
    assert.equal(await page.isVisible('#model-select'), true);
    assert.equal(await page.$eval('#model-select', (s) => s.selectedOptions[0].textContent), 'Lab một');
    assert.equal(await page.isVisible('#ratio-select'), false);

    // Chips grouped, "Tất cả" first; a chip inserts its prompt.
    assert.deepEqual(await page.$$eval('.chip-group', (b) => b.map((x) => x.textContent)), ['Tất cả', 'Phong cảnh', 'Con người']);
    await page.click('.chip-group:text("Con người")');
    assert.deepEqual(await page.$$eval('.prompt-chip', (b) => b.map((x) => x.textContent)), ['Chân dung']);
    await page.click('.prompt-chip');
    assert.equal(await page.inputValue('#scene-cards textarea'), 'Chân dung cô gái áo dài trắng');

    // A video tool gets the aspect ratio picker, 9:16 by default.
    await page.click('.tool-tab[data-cap="studiolab.video"]');
    assert.equal(await page.isVisible('#ratio-select'), true);
    assert.equal(await page.inputValue('#ratio-select'), '9:16');
    assert.deepEqual(seen.errors, [], 'no console error or CSP violation');
  });

  it('refuses a task whose required fields are empty', async () => {
    await page.click('#run-btn');
    await WaitFor('toast', () => page.isVisible('.toast-error:has-text("Thiếu tham số: Mô tả")'));
    assert.deepEqual(await rows(), []);
  });

  it('runs two paragraphs with @tag images as two tasks, live to "Xong", and previews the file', async () => {
    await page.setInputFiles('.refs-bar input[type=file]', [fileNamed('mèo.png'), fileNamed('Chó Đốm.png')]);
    await WaitFor('uploads', async () => (await page.$$eval('.ref:not(.pending)', (e) => e.length)) === 2);
    assert.deepEqual(await page.$$eval('.ref-tag', (b) => b.map((x) => x.textContent)), ['@mèo', '@Chó_Đốm']);
    await useText('Con @MÈO ngủ trên ghế\n\n@chó_đốm chạy ngoài sân');
    await page.click('#tool-form [data-field="style"] .toggle[data-value="anime"]');
    await page.fill('#tool-form [data-field="count"] input', '2');
    await page.check('#tool-form [data-field="hdr"] input');
    await page.fill('#tool-form [data-field="keywords"] textarea', 'nắng\n\nấm áp');
    await page.selectOption('#model-select', { label: 'Lab hai' });
    assert.equal(await page.textContent('#run-btn'), 'Chạy 2 task');
    const streamsBefore = seen.requests.filter((r) => r.endsWith('/events')).length;
    await page.keyboard.press('Control+Enter');

    await waitStatuses('two tasks done', ['Xong', 'Xong']);
    assert.ok(seen.requests.filter((r) => r.endsWith('/events')).length >= streamsBefore + 2, 'followed over event streams');
    const tasks = await savedWhen('2 done', (q) => q.length === 2 && q.every((t) => t.status === 'done'));
    const uploads = await page.$$eval('.ref', (e) => e.length);
    assert.equal(uploads, 2);
    const jobs = [];
    for (const t of tasks) jobs.push((await core.Api('GET', '/api/jobs/' + t.jobId)).body);
    const [cat, dog] = jobs;
    assert.equal(cat.input.prompt, 'Con ngủ trên ghế');
    assert.equal(dog.input.prompt, 'chạy ngoài sân');
    assert.match(cat.input.image, /_uploads\/.*\/mèo-[0-9a-f]{8}\.png$/);
    assert.match(dog.input.image, /_uploads\/.*\/Chó_Đốm-[0-9a-f]{8}\.png$/);
    assert.equal(cat.input.refs, undefined, 'no other image reached the task');
    for (const job of jobs) {
      assert.equal(job.input.style, 'anime');
      assert.equal(job.input.count, 2);
      assert.equal(job.input.hdr, true);
      assert.deepEqual(job.input.keywords, ['nắng', 'ấm áp']);
      assert.equal(job.input.model, 'lab-2');
      assert.equal(job.status, 'done');
    }
    // The newest task is shown: its two images, the first one loaded.
    await WaitFor('preview image', () => page.$eval('#preview-media img', (i) => i.complete && i.naturalWidth === 48).catch(() => false));
    assert.equal(await page.$$eval('.pthumb', (e) => e.length), 2);
    assert.match(await page.textContent('.info'), /Tài khoảnlab@studio/);
    // Finished tasks log their files.
    await page.click('.log-head');
    assert.match(await page.textContent('#log-list'), /✓ Xong — 2 file: ket-qua-1\.png, ket-qua-2\.png/);
  });

  it('takes pasted and dropped images as references; "pair" gives each paragraph its own', async () => {
    await page.evaluate((b64) => {
      const file = (name) => new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type: 'image/png' });
      const pasted = new DataTransfer();
      pasted.items.add(file('dán.png'));
      document.querySelector('#editor-text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: pasted, bubbles: true }));
      const dropped = new DataTransfer();
      dropped.items.add(file('thả.png'));
      document.querySelector('#composer').dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
    }, PNG_1x1.toString('base64'));
    await WaitFor('both uploaded', async () => (await page.$$eval('.ref:not(.pending)', (e) => e.length)) === 2);
    assert.deepEqual(await page.$$eval('.ref-tag', (b) => b.map((x) => x.textContent)), ['@dán', '@thả']);
    await page.click('button.seg[data-ref-mode="pair"]');
    await useText('Đoạn một\n\nĐoạn hai\n\nĐoạn ba');
    await page.click('#run-btn');
    await waitStatuses('three done', ['Xong', 'Xong', 'Xong']);
    const tasks = await savedWhen('3 done', (q) => q.length === 3 && q.every((t) => t.status === 'done'));
    assert.match(tasks[0].input.image, /\/dán-[0-9a-f]{8}\.png$/);
    assert.match(tasks[1].input.image, /\/thả-[0-9a-f]{8}\.png$/);
    assert.equal(tasks[2].input.image, undefined, 'no third image: the third paragraph gets none');
  });

  it('shows live progress while a task runs, then its video', async () => {
    await page.click('.tool-tab[data-cap="studiolab.video"]');
    // A scene card with start and end images: the video tool has no image
    // field, so they go to "startImage" and "tailImage".
    await page.fill('#scene-cards textarea', 'Xe chạy #gate');
    await page.setInputFiles('.scene-slot-wrap input[type=file] >> nth=0', fileNamed('đầu.png'));
    await page.setInputFiles('.scene-slot-wrap input[type=file] >> nth=1', fileNamed('cuối.png'));
    await WaitFor('scene images uploaded', async () => (await page.$$eval('.scene-slot img:not(.pending)', (e) => e.length)) === 2);
    await page.click('#run-btn');
    await WaitFor('indeterminate bar', async () => /Gửi yêu cầu · Đang chờ máy chủ/.test(await page.textContent('#preview-progress')));
    assert.equal(await page.isVisible('#preview-progress.indeterminate'), true);
    core.OpenGate('studio-lab');
    await WaitFor('percent shown', async () => /Đang tạo · \d+% · Đang tạo khung/.test(await page.textContent('#preview-progress')));
    await waitStatuses('done', ['Xong']);
    await WaitFor('video', () => page.isVisible('#preview-media video'));
    const [saved] = await savedWhen('done', (q) => q.length === 1 && q[0].status === 'done');
    const job = (await core.Api('GET', '/api/jobs/' + saved.jobId)).body;
    assert.equal(job.input.ratio, '9:16');
    assert.match(job.input.startImage, /\/đầu-[0-9a-f]{8}\.png$/);
    assert.match(job.input.tailImage, /\/cuối-[0-9a-f]{8}\.png$/);
    assert.equal(job.input.idea, 'Xe chạy #gate');
  });

  it('takes a press on a button that progress redraws while it is held', async () => {
    await useText('Chạy dài #rapid');
    await page.click('#run-btn');
    await waitStatuses('running', ['Đang chạy']);
    await page.click('.qitem');
    const cancel = page.locator('.preview-actions button.btn-danger');
    await WaitFor('percent shown', async () => /\d+%/.test(await page.textContent('#preview-progress')));
    // Each redraw replaces the button: measure one that is still there.
    const box = await WaitFor('cancel button', () => cancel.boundingBox().catch(() => null));
    // As after typing: the press also moves the focus away from the editor.
    await page.focus('#editor-text');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // Progress arrives every 60 ms: several redraws would fall in this press.
    await new Promise((r) => setTimeout(r, 400));
    await page.mouse.up();
    await waitStatuses('cancelled by the press', ['Đã huỷ'], 5000);
  });

  it('follows 5 active tasks with 3 streams and polls the other 2; a freed stream goes to a polled task', async () => {
    await useText([1, 2, 3, 4, 5].map((n) => 'Cảnh dài ' + n + ' #slow').join('\n\n'));
    const before = seen.requests.length;
    await page.click('#run-btn');
    await WaitFor('5 active tasks', async () => (await statuses()).filter((s) => s === 'Đang chạy' || s === 'Đang chờ').length === 5);
    await WaitFor('3 open streams', () => seen.openStreams.size === 3);
    const tasks = await savedWhen('job ids', (q) => q.length === 5 && q.every((t) => t.jobId));
    const streamed = () => [...seen.openStreams].map((r) => /jobs\/([^/]+)\/events/.exec(r.url())[1]);
    const polledJobs = tasks.map((t) => t.jobId).filter((j) => !streamed().includes(j));
    assert.equal(polledJobs.length, 2);
    await WaitFor('polls of the other two', () => polledJobs.every((j) =>
      seen.requests.slice(before).includes('GET ' + core.url + '/api/jobs/' + j)), 8000);
    assert.equal(seen.openStreams.size, 3);

    // Stop one streamed task: a polled one takes its stream.
    const live = streamed();
    const victim = tasks.find((t) => t.jobId === live[0]);
    assert.ok(victim, JSON.stringify({ live, tasks: tasks.map((t) => t.jobId) }));
    await page.check(`.qitem[data-task="${victim.id}"] .qcheck`);
    await page.click('[data-action="stop"]');
    await WaitFor('stopped', async () => (await rows()).find((r) => r.id === victim.id).status === 'Đã huỷ');
    await WaitFor('a polled task streamed', () => seen.openStreams.size === 3 && streamed().some((j) => polledJobs.includes(j)));

    // The core dies and comes back under the page: its unfinished jobs come
    // back failed.
    await core.Stop(true);
    await core.Start();
    await waitStatuses('core_restarted shown', ['Lỗi', 'Lỗi', 'Lỗi', 'Lỗi', 'Lỗi'].map((s, i) =>
      tasks.length - 1 - i === tasks.indexOf(victim) ? 'Đã huỷ' : s), 15000);
    const failed = (await savedWhen('4 failed', (q) => q.filter((t) => t.status === 'failed').length === 4))
      .filter((t) => t.status === 'failed');
    assert.ok(failed.every((t) => t.error.message === 'core_restarted'), JSON.stringify(failed.map((t) => t.error)));
    await page.click(`.qitem[data-task="${failed[0].id}"]`);
    assert.match(await page.textContent('.preview-error'), /Core đã khởi động lại khi job đang chạy/);
  });

  it('tells when the core no longer knows a job (restarted without it)', async () => {
    await useText('Sẽ bị quên #slow');
    await page.click('#run-btn');
    await waitStatuses('running', ['Đang chạy']);
    await core.Stop();
    core.DropJobs();
    await core.Start();
    await waitStatuses('lost job failed', ['Lỗi'], 15000);
    await page.click('.qitem');
    assert.equal(await page.textContent('.preview-error'), 'Core không còn job này (đã khởi động lại?)');
  });

  it('keeps the queue and the draft over a reload', async () => {
    await useText('Bản nháp một\n\nBản nháp hai');
    await page.click('#hold-btn');
    await waitStatuses('held', ['Chưa chạy', 'Chưa chạy']);
    await page.fill('#editor-text', 'Nháp còn lại sau khi tải lại');
    await page.reload();
    await waitStatuses('queue back', ['Chưa chạy', 'Chưa chạy']);
    assert.equal(await page.inputValue('#editor-text'), 'Nháp còn lại sau khi tải lại');
    assert.deepEqual((await rows()).map((r) => r.title), ['Bản nháp hai', 'Bản nháp một']);
  });

  it('keeps working with a full local storage and a refused upload', async () => {
    // Fill the origin's storage until the browser refuses more.
    const filled = await page.evaluate(() => {
      const chunk = 'x'.repeat(512 * 1024);
      let n = 0;
      try {
        for (; n < 200; n++) window.localStorage.setItem('filler.' + n, chunk);
      } catch (e) {
        return n;
      }
      return -1;
    });
    assert.ok(filled > 0, 'storage filled');
    await useText('Vẫn chạy khi bộ nhớ đầy');
    await page.click('#run-btn');
    await waitStatuses('done in memory', ['Xong']);
    // A file the core refuses: the form's path stays empty, the user is told why.
    await page.setInputFiles('#tool-form [data-field="soundtrack"] input[type=file]', { name: 'ghi-chu.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await WaitFor('refusal shown', () => page.isVisible('.toast-error:has-text("Chỉ nhận ảnh, video hoặc âm thanh")'));
    assert.equal(await page.inputValue('#tool-form [data-field="soundtrack"] input[type=text]'), '');
    assert.deepEqual(seen.errors.filter((e) => !/status of 400/.test(e)), []);
  });

  it('runs, stops, retries, removes and clears tasks from the queue', async () => {
    await useText('Một\n\nHai\n\nBa #fail');
    await page.click('#hold-btn');
    await waitStatuses('held', ['Chưa chạy', 'Chưa chạy', 'Chưa chạy']);
    const [ba, hai, mot] = await rows();
    // Run the checked one only.
    await page.check(`.qitem[data-task="${mot.id}"] .qcheck`);
    await page.click('[data-action="run"]');
    await WaitFor('one done', async () => (await rows()).find((r) => r.id === mot.id).status === 'Xong');
    assert.deepEqual((await rows()).map((r) => r.status), ['Chưa chạy', 'Chưa chạy', 'Xong']);
    // Stop all (asks first): held ones are cancelled here.
    await page.uncheck(`.qitem[data-task="${mot.id}"] .qcheck`);
    await page.click('[data-action="stop"]');
    assert.match(seen.dialogs.pop(), /^confirm: Dừng tất cả 2 task/);
    await waitStatuses('cancelled', ['Đã huỷ', 'Đã huỷ', 'Xong']);
    // Retry all cancelled and failed: "Ba" fails with the plugin's error.
    await page.click('[data-action="retry"]');
    await waitStatuses('retried', ['Lỗi', 'Xong', 'Xong']);
    await page.click(`.qitem[data-task="${ba.id}"]`);
    assert.equal(await page.textContent('.preview-error'), 'Plugin thử nghiệm báo lỗi');
    // Filters.
    await page.click('.filter[data-filter="failed"]');
    await waitIds('failed filter', [ba.id]);
    await page.click('.filter[data-filter="done"]');
    await waitIds('done filter', [hai.id, mot.id]);
    await page.click('.filter[data-filter="all"]');
    await page.fill('#queue-search', 'hai');
    await waitIds('search', [hai.id]);
    await page.fill('#queue-search', '');
    await waitIds('all again', [ba.id, hai.id, mot.id]);
    // Remove the checked one, after a confirmation.
    await page.check(`.qitem[data-task="${hai.id}"] .qcheck`);
    await page.click('[data-action="remove"]');
    assert.match(seen.dialogs.pop(), /^confirm: Xoá 1 task khỏi hàng đợi\? File kết quả vẫn còn trên ổ đĩa\./);
    await WaitFor('removed', async () => (await rows()).length === 2);
    // Clear the finished ones.
    await page.click('[data-action="clear"]');
    assert.match(seen.dialogs.pop(), /^confirm: Dọn 2 task/);
    await WaitFor('cleared', async () => (await rows()).length === 0);
    await savedWhen('empty', (q) => q.length === 0);
  });

  it('lists finished files in the library, filtered by kind, a card opening its task', async () => {
    const runOne = async (cap, text) => {
      await page.click(`.tool-tab[data-cap="${cap}"]`);
      await useText(text);
      await page.click('#run-btn');
    };
    await runOne('studiolab.image', 'Ảnh cho thư viện');
    await runOne('studiolab.video', 'Video cho thư viện');
    await runOne('studiolab.voice', 'Giọng cho thư viện');
    await waitStatuses('all done', ['Xong', 'Xong', 'Xong']);
    await page.click('.nav-item[data-view="library"]');
    const names = () => page.$$eval('.lib-card .lib-name', (e) => e.map((x) => x.textContent));
    await WaitFor('library cards', async () => (await names()).length === 3);
    assert.deepEqual(await names(), ['ket-qua.wav', 'ket-qua.mp4', 'ket-qua-1.png']);
    assert.equal(await page.textContent('#count-library'), '3');
    for (const [kind, want] of [['image', ['ket-qua-1.png']], ['video', ['ket-qua.mp4']], ['audio', ['ket-qua.wav']], ['all', ['ket-qua.wav', 'ket-qua.mp4', 'ket-qua-1.png']]]) {
      await page.click(`.filter[data-kind="${kind}"]`);
      await WaitFor('library filter ' + kind, async () => JSON.stringify(await names()) === JSON.stringify(want));
    }
    await page.click('.lib-card:has-text("ket-qua.mp4")');
    await WaitFor('task opened', async () => await page.isVisible('#view-studio') &&
      (await page.textContent('.preview-title')) === 'Video cho thư viện');
  });

  it('shows hostile plugin strings as text and runs none of them', async () => {
    await page.click('.tool-tab[data-cap="hostile.image"]');
    await page.click('.chip-group >> nth=1');
    await page.click('.prompt-chip');
    await useText('ảnh độc hại\n\nlỗi độc hại #fail');
    await page.click('#run-btn');
    await WaitFor('both ended', async () => (await statuses()).sort().join() === 'Lỗi,Xong');
    await page.click('.log-head');
    await page.click('.nav-item[data-view="library"]');
    await WaitFor('library card', () => page.isVisible('.lib-card'));
    await page.click('.lib-card');
    await page.click('.qitem >> nth=0');
    await page.click('.qitem >> nth=1');
    await page.waitForTimeout(0);
    const report = await page.evaluate(() => ({
      pwned: window.__pwned,
      injected: document.querySelectorAll('#app img[src="x"], #app script, #app b, #app i, #app u, #app svg[onload]').length,
      text: document.body.textContent,
    }));
    assert.equal(report.pwned, undefined);
    assert.equal(report.injected, 0);
    for (const shown of ['<img src=x onerror="window.__pwned=\'title\'">', '<script>window.__pwned=\'chip\'</script>',
      '<img src=x onerror="window.__pwned=\'e1\'">', '<img src=x onerror="window.__pwned=\'error\'">',
      '<img src=x onerror=window.__pwned=3>-1.png']) {
      assert.ok(report.text.includes(shown), 'shown as text: ' + shown);
    }
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.errors, []);
  });

  // Last: the login plugin's tool sorts first and would change the default tool.
  it('logs in from the banner of a tool that needs it, then the tool is ready', async () => {
    core.AddBuiltPlugin('bin-login');
    await core.Stop();
    await core.Start();
    await page.reload();
    await page.click('.tool-tab[data-cap="binlogin.image"]');
    await WaitFor('banner', () => page.isVisible('#tool-banner'));
    assert.equal(await page.textContent('#tool-banner .banner-text'), 'Cần đăng nhập Echo');
    assert.equal(await page.getAttribute('.tool-tab[data-cap="binlogin.image"] .dot', 'title'), 'Cần đăng nhập');
    await page.click('#tool-banner button:has-text("Đăng nhập Echo")');
    await WaitFor('banner gone', async () => !(await page.isVisible('#tool-banner')));
    assert.equal(await page.getAttribute('.tool-tab[data-cap="binlogin.image"] .dot', 'title'), 'Sẵn sàng');
    assert.ok(seen.requests.includes('POST ' + core.url + '/api/plugins/bin-login/login'));
    await WaitFor('three plugins', async () => (await page.textContent('#chip-plugins')) === '3 plugin sẵn sàng');
  });
});
