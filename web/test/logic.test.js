// Unit tests of the studio's pure logic: paragraphs, reference tags, the
// schema-driven form plan, image routing, task specs, merge titles, time and
// error texts, and how tasks follow their jobs.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { LoadStudio, Plain } = require('./load.js');

const S = LoadStudio(['labels', 'text', 'paragraphs', 'tags', 'schema', 'routing', 'merge', 'tracking', 'market', 'store', 'projects', 'engines', 'copilot']);

test('paragraphs are split on blank lines (spaces or tabs allowed on them)', () => {
  const cases = [
    ['một', ['một']],
    ['a\nb', ['a\nb']],
    ['a\n\nb', ['a', 'b']],
    ['a\n  \t\nb', ['a', 'b']],
    ['a\r\n\r\nb', ['a', 'b']],
    ['a\n\n\n\nb\n\n', ['a', 'b']],
    ['\n\n  \n', []],
    ['  x  \n \n  y', ['x', 'y']],
  ];
  for (const [text, want] of cases) assert.deepEqual(Plain(S.SplitParagraphs(text)), want, JSON.stringify(text));
});

test('tag names come from file names and are unique without regard to case', () => {
  const cases = [
    ['Áo dài đỏ.png', [], 'Áo_dài_đỏ'],
    ['__a  b!!.JPG', [], 'a_b'],
    ['my-shot_01.webp', [], 'my-shot_01'],
    ['!!!.png', [], 'anh'],
    ['.png', [], 'png'],
    ['abcdefghijklmnopqrstuvwxyz0123.png', [], 'abcdefghijklmnopqrstuvwx'],
    ['cat.png', ['CAT'], 'cat_2'],
    ['cat.png', ['cat', 'cat_2'], 'cat_3'],
    ['C:\\pics\\dog.jpeg', [], 'dog'],
    // Decomposed "ệ" (e + two combining marks) is composed first.
    ['Vie\u0323\u0302t.png', [], 'Vi\u1ec7t'],
  ];
  for (const [name, taken, want] of cases) assert.equal(S.TagName(name, taken), want, name);
});

test('@tags match whole tag names, any letter case, in composed form', () => {
  const tags = ['cat', 'cat_2', 'Việt', 'a-b'];
  const cases = [
    ['a @cat here', ['cat']],
    ['@CAT_2 and @cat', ['cat_2', 'cat']],
    ['@catfish is not a tag', []],
    ['@cat-x is not a tag either', []],
    ['end @cat.', ['cat']],
    ['decomposed @vie\u0323\u0302t', ['Việt']],
    ['@a-b, @a', ['a-b']],
    ['mail me@cat', ['cat']],
  ];
  for (const [text, want] of cases) assert.deepEqual(Plain(S.FindTags(text, tags)), want, text);
});

test('tags are removed from the text sent, the rest kept as written', () => {
  const tags = ['cat', 'dog'];
  const cases = [
    ['@cat chạy trên cỏ', 'chạy trên cỏ'],
    ['một con @cat và @DOG chơi', 'một con và chơi'],
    ['ảnh @cat.', 'ảnh.'],
    ['giữ   khoảng trắng @cat', 'giữ   khoảng trắng'],
    ['dòng 1 @cat\ndòng 2', 'dòng 1\ndòng 2'],
    ['@catfish ở lại', '@catfish ở lại'],
  ];
  for (const [text, want] of cases) assert.equal(S.StripTags(text, tags), want, text);
});

const FULL_SCHEMA = {
  type: 'object',
  required: ['prompt', 'style', 'count'],
  properties: {
    title: { type: 'string' },
    message: { type: 'string' },
    prompt: { type: 'string', format: 'textarea', title: 'Mô tả' },
    style: { type: 'string', enum: ['a', 'b'], 'x-enumLabels': { a: 'Kiểu A', b: 'Kiểu B' } },
    longLabels: { type: 'string', enum: ['x', 'y'], 'x-enumLabels': ['Nhãn rất rất dài', 'Ngắn'] },
    many: { type: 'string', enum: ['1', '2', '3', '4', '5', '6', '7'] },
    withDefault: { type: 'string', enum: ['p', 'q', 'r', 's', 't', 'u', 'v'], default: 'q' },
    model: { type: 'string', enum: ['m1', 'm2'] },
    count: { type: 'integer', minimum: 1, maximum: 4 },
    strength: { type: 'number', maximum: 1.5 },
    hdr: { type: 'boolean' },
    words: { type: 'array', items: { type: 'string' } },
    seeds: { type: 'array', items: { type: 'integer' } },
    image: { type: 'string', format: 'file-image' },
    image2: { type: 'string', format: 'file-image' },
    refs: { type: 'array', items: { type: 'string', format: 'file-image' } },
    music: { type: 'string', format: 'file-audio' },
    notes: { type: 'string', format: 'textarea' },
    plain: { type: 'string' },
  },
};

test('the form plan picks prompt, image fields and a kind for every other property', () => {
  const plan = S.PlanForm(FULL_SCHEMA);
  assert.equal(plan.promptField, 'prompt');
  assert.equal(plan.singleImage, 'image');
  assert.equal(plan.multiImage, 'refs');
  const kinds = Object.fromEntries(plan.fields.map((f) => [f.name, f.kind]));
  assert.deepEqual(Plain(kinds), {
    title: 'text', message: 'text', style: 'toggle', longLabels: 'select', many: 'select', withDefault: 'select',
    count: 'number', strength: 'number', hdr: 'checkbox', words: 'lines', seeds: 'lines', image2: 'file',
    music: 'file', notes: 'textarea', plain: 'text',
  });
  const byName = Object.fromEntries(plan.fields.map((f) => [f.name, f]));
  assert.deepEqual(Plain(byName.style.labels), ['Kiểu A', 'Kiểu B']);
  assert.deepEqual(Plain(byName.longLabels.labels), ['Nhãn rất rất dài', 'Ngắn']);
  assert.equal(byName.many.emptyChoice, true, 'optional without default offers "— chọn —"');
  assert.equal(byName.withDefault.emptyChoice, false);
  assert.equal(byName.count.required, true);
  assert.equal(byName.count.min, 1);
  assert.equal(byName.count.max, 4);
  assert.equal(byName.strength.min, undefined);
  assert.deepEqual(Plain(plan.modelChoices), [{ value: 'm1', label: 'm1' }, { value: 'm2', label: 'm2' }]);
});

test('the prompt field falls back by name, then to product/name/title', () => {
  const str = { type: 'string' };
  const cases = [
    [{ idea: str, other: str }, 'idea'],
    [{ zeta: { type: 'string', format: 'textarea' }, myPrompt: str }, 'zeta'],
    [{ Script: str }, 'Script'],
    [{ userMSG: str }, 'userMSG'],
    [{ content: { type: 'string', enum: ['a'] }, product_name: str }, 'product_name'],
    [{ text: { type: 'string', format: 'file-image' }, title: str }, 'title'],
    [{ count: { type: 'integer' } }, ''],
    [{ prompt: { type: 'integer' } }, ''],
  ];
  for (const [props, want] of cases) {
    assert.equal(S.PlanForm({ type: 'object', properties: props }).promptField, want, JSON.stringify(props));
  }
});

test('toggles need at most 6 values whose labels have at most 12 characters', () => {
  const enumOf = (n, label) => ({ type: 'string', enum: Array.from({ length: n }, (_, i) => 'v' + i),
    'x-enumLabels': Array.from({ length: n }, () => label) });
  const cases = [
    [enumOf(6, 'đúng mười hai'.slice(0, 12)), 'toggle'],
    [enumOf(7, 'ngắn'), 'select'],
    [enumOf(2, 'mười ba ký tự'), 'select'],
    [{ type: 'integer', enum: [5, 10] }, 'toggle'],
  ];
  for (const [prop, want] of cases) {
    const plan = S.PlanForm({ properties: { f: prop } });
    assert.equal(plan.fields[0].kind, want, JSON.stringify(prop));
  }
});

test('malformed schemas give an empty plan', () => {
  for (const schema of [null, undefined, 'x', [], { properties: [] }, { properties: { a: null, b: 'x' } }]) {
    const plan = S.PlanForm(schema);
    assert.equal(plan.promptField, '');
    assert.equal(plan.fields.length, 0);
  }
});

test('field values: empty ones are left out, defaults kept, integers truncated, lines split', () => {
  const plan = S.PlanForm(FULL_SCHEMA);
  const input = S.FormInput(plan, {
    title: '  ', count: '2.9', strength: '0.25', hdr: false, words: 'a\n\n b \n', seeds: '1\n2.5', many: '', notes: 'n',
  });
  // Untouched fields carry their schema default (withDefault).
  assert.deepEqual(Plain(input), { withDefault: 'q', count: 2, strength: 0.25, hdr: false, words: ['a', 'b'], seeds: [1, 2], notes: 'n' });
  const defaults = S.PlanForm({ properties: { a: { type: 'array', default: ['x', 'y'] }, b: { type: 'boolean', default: true }, c: { type: 'string' } } });
  assert.deepEqual(Plain(S.FormInput(defaults, {})), { a: ['x', 'y'], b: true });
});

test('missing required fields are named by their titles', () => {
  const plan = S.PlanForm(FULL_SCHEMA);
  assert.deepEqual(Plain(S.MissingRequired(plan, { prompt: '', style: 'a' })), ['Mô tả', 'count']);
  assert.deepEqual(Plain(S.MissingRequired(plan, { prompt: 'x', style: 'a', count: 0 })), []);
});

test('merge tools are the tiles taking a list of video files', () => {
  const cases = [
    [{ schema: { properties: { clips: { type: 'array', items: { format: 'file-video' } } } } }, true],
    [{ schema: { properties: { clip: { type: 'string', format: 'file-video' } } } }, false],
    [{ schema: { properties: { imgs: { type: 'array', items: { format: 'file-image' } } } } }, false],
    [{ schema: null }, false],
  ];
  for (const [tile, want] of cases) assert.equal(S.IsMergeTool(tile), want, JSON.stringify(tile));
});

test('images for a paragraph: scene image, tags, then the reference mode', () => {
  const refs = ['r1', 'r2', 'r3'];
  const cases = [
    [{ refs, tagged: [], mode: 'shared', index: 1 }, ['r1', 'r2', 'r3']],
    [{ refs, tagged: [], mode: 'pair', index: 1 }, ['r2']],
    [{ refs, tagged: [], mode: 'pair', index: 5 }, []],
    [{ refs, tagged: ['r3'], mode: 'pair', index: 0 }, ['r3']],
    [{ refs, tagged: [], mode: 'pair', index: 0, sceneStart: 's' }, ['s', 'r1', 'r2', 'r3']],
    [{ refs, tagged: ['r2'], mode: 'shared', index: 0, sceneStart: 's' }, ['s', 'r2']],
    [{ refs: [], tagged: [], mode: 'shared', index: 0 }, []],
  ];
  for (const [opts, want] of cases) assert.deepEqual(Plain(S.ImagesForParagraph(opts)), want, JSON.stringify(opts));
});

test('images go to the single field first, then up to 4 to the multiple one', () => {
  const both = S.PlanForm({ properties: { img: { type: 'string', format: 'file-image' }, more: { type: 'array', items: { format: 'file-image' } } } });
  const multiOnly = S.PlanForm({ properties: { more: { type: 'array', items: { format: 'file-image' } } } });
  const singleOnly = S.PlanForm({ properties: { img: { type: 'string', format: 'file-image' } } });
  const none = S.PlanForm({ properties: { tailImage: { type: 'string' } } });
  const six = ['1', '2', '3', '4', '5', '6'];
  const cases = [
    [both, six, null, { img: '1', more: ['2', '3', '4', '5'] }],
    [multiOnly, six, null, { more: ['1', '2', '3', '4'] }],
    [singleOnly, six, null, { img: '1' }],
    [both, [], null, {}],
    [none, ['s'], { start: 's', end: 'e' }, { startImage: 's', tailImage: 'e' }],
    [singleOnly, ['s'], { start: 's', end: 'e' }, { img: 's' }],
  ];
  for (const [plan, images, scene, want] of cases) {
    assert.deepEqual(Plain(S.RouteImages(plan, images, {}, scene)), want);
  }
});

test('two paragraphs with @tags send each image only to its own task', () => {
  const plan = S.PlanForm({ required: ['prompt'], properties: { prompt: { type: 'string' }, image: { type: 'string', format: 'file-image' }, n: { type: 'integer' } } });
  const specs = S.BuildTaskSpecs({
    plan, formInput: { n: 2 }, mode: 'shared',
    paragraphs: [{ text: 'Con mèo @meo ngủ' }, { text: '@Cho chạy' }],
    refs: [{ path: '/u/meo.png', tag: 'meo' }, { path: '/u/cho.png', tag: 'cho' }],
  });
  assert.deepEqual(Plain(specs), [
    { prompt: 'Con mèo ngủ', input: { n: 2, prompt: 'Con mèo ngủ', image: '/u/meo.png' }, images: ['/u/meo.png'] },
    { prompt: 'chạy', input: { n: 2, prompt: 'chạy', image: '/u/cho.png' }, images: ['/u/cho.png'] },
  ]);
});

test('a tool without a prompt field makes one task from the form alone', () => {
  const plan = S.PlanForm({ properties: { count: { type: 'integer' } } });
  const specs = S.BuildTaskSpecs({ plan, formInput: { count: 3 }, paragraphs: [{ text: 'a' }, { text: 'b' }], refs: [], mode: 'shared', title: 'Lô' });
  assert.equal(specs.length, 1);
  assert.deepEqual(Plain(specs[0].input), { count: 3 });
});

test('merge titles use the shared leading words, else the first prompt', () => {
  const cases = [
    [['Cảnh 1: Cô gái áo dài đi dạo', 'Cảnh 2: Cô gái áo dài ngồi'], 'Cô gái áo dài (TVC Hoàn Chỉnh)'],
    [['Scene 1 - Red car racing', 'scene 2 · Red car parked'], 'Red car (TVC Hoàn Chỉnh)'],
    [['Một con mèo', 'Một chú chó'], 'Một con mèo (TVC Hoàn Chỉnh)'],
    [['Cảnh 1: A', 'Cảnh 2: B'], 'Cảnh 1: A (TVC Hoàn Chỉnh)'],
  ];
  for (const [prompts, want] of cases) assert.equal(S.MergeTitle(prompts), want);
});

test('time labels: seconds, minutes, hours ago, else the date', () => {
  const now = Date.parse('2026-11-09T12:00:00Z');
  const cases = [
    [now - 5000, '5 giây trước'],
    [now - 59 * 1000, '59 giây trước'],
    [now - 60 * 1000, '1 phút trước'],
    [now - 3 * 3600 * 1000, '3 giờ trước'],
    [now + 10000, '0 giây trước'],
    ['not a time', ''],
  ];
  for (const [then, want] of cases) assert.equal(S.TimeAgo(then, now), want, String(then));
  assert.match(S.TimeAgo(now - 3 * 86400 * 1000, now), /^\d\d\/\d\d\/2026$/);
});

test('error texts: user message (with field problems), else message, else the HTTP status, else no connection', () => {
  const cases = [
    [{ code: 1, message: 'm', data: { userMessage: 'Thông báo' } }, 500, 'Thông báo'],
    [{ code: 1, message: 'plugin_down' }, 503, 'plugin_down'],
    [{ code: -32602, message: 'invalid_params', data: { userMessage: 'Tham số không hợp lệ', fields: [{ field: 'count', message: 'Phải ≤ 4' }, { field: '', message: 'Schema hỏng' }] } },
      400, 'Tham số không hợp lệ: count: Phải ≤ 4; Schema hỏng'],
    [null, 404, 'Lỗi HTTP 404'],
    [null, 0, 'Không kết nối được tới Kavo Media Core'],
  ];
  for (const [error, status, want] of cases) assert.equal(S.ErrorText(error, status), want);
});

test('labels show unknown values as they are', () => {
  assert.equal(S.LabelOf(S.STATUS_LABELS, 'done'), 'Xong');
  assert.equal(S.LabelOf(S.PLUGIN_STATE_LABELS, 'FAULTED'), 'Hỏng (cần khởi động lại)');
  assert.equal(S.LabelOf(S.STAGE_LABELS, 'warp'), 'warp');
  assert.equal(S.LabelOf(S.STAGE_LABELS, 'toString'), 'toString');
});

test('file kinds come from the media type, else the extension', () => {
  const cases = [
    [{ path: '/a/x.bin', mime: 'video/mp4' }, 'video'],
    [{ path: '/a/x.PNG' }, 'image'],
    [{ path: 'C:\\a\\x.wav' }, 'audio'],
    [{ path: '/a/x.srt' }, 'text'],
    [{ path: '/a/x' }, 'file'],
  ];
  for (const [file, want] of cases) assert.equal(S.FileKind(file), want, file.path);
});

function task(id, status, createdAt, extra) {
  return Object.assign({ id, jobId: 'job_' + id, status, createdAt, prompt: 'p' + id, capTitle: 'Ảnh' }, extra);
}

test('5 active tasks: the running ones and then the oldest get the 3 streams', () => {
  const tasks = [
    task('a', 'queued', '2026-01-01T00:00:01Z'),
    task('b', 'running', '2026-01-01T00:00:05Z'),
    task('c', 'queued', '2026-01-01T00:00:02Z'),
    task('d', 'done', '2026-01-01T00:00:00Z'),
    task('e', 'running', '2026-01-01T00:00:04Z'),
    task('f', 'queued', '2026-01-01T00:00:03Z'),
    task('g', 'submitting', '2026-01-01T00:00:00Z', { jobId: '' }),
  ];
  assert.deepEqual(Plain(S.PlanTracking(tasks)), { live: ['e', 'b', 'a'], polled: ['c', 'f'] });
  tasks[1].status = 'done';
  assert.deepEqual(Plain(S.PlanTracking(tasks)), { live: ['e', 'a', 'c'], polled: ['f'] });
});

test('a job applied to a task: progress wins, done copies files, the end is final', () => {
  const t = task('a', 'queued', '2026-01-01T00:00:00Z');
  let r = S.ApplyJob(t, { status: 'running', stage: 'render', pct: 10, message: 'job msg' },
    { stage: 'download', pct: 40, message: 'tiến độ' }, 'T1');
  assert.deepEqual([t.status, t.stage, t.pct, t.message], ['running', 'download', 40, 'tiến độ']);
  assert.deepEqual(Plain(r.logs), ['Bắt đầu chạy Ảnh']);
  r = S.ApplyJob(t, { status: 'done', pct: 90, result: { files: [{ path: '/o/a.png' }, { path: '/o/b.png' }], meta: { account: 'x' } } }, null, 'T2');
  assert.equal(t.pct, 100);
  assert.equal(t.finishedAt, 'T2');
  assert.deepEqual(Plain(r.logs), ['✓ Xong — 2 file: a.png, b.png']);
  assert.deepEqual(Plain(r.toast), { text: 'Xong: pa', kind: 'ok' });
  r = S.ApplyJob(t, { status: 'failed', error: { message: 'late' } }, null, 'T3');
  assert.equal(t.status, 'done');
  assert.equal(r.changed, false);
});

test('a failed job keeps its error and tells it', () => {
  const t = task('a', 'running', '2026-01-01T00:00:00Z');
  const error = { code: -32099, message: 'core_restarted', data: { userMessage: 'Core đã khởi động lại khi job đang chạy' } };
  const r = S.ApplyJob(t, { status: 'failed', error }, null, 'T');
  assert.deepEqual(Plain(t.error), error);
  assert.deepEqual(Plain(r.logs), ['✗ Lỗi: Core đã khởi động lại khi job đang chạy']);
  assert.equal(r.toast.kind, 'error');
});

test('at start, tasks left submitting resume or fail', () => {
  const tasks = [
    task('a', 'submitting', '2026-01-01T00:00:00Z'),
    task('b', 'submitting', '2026-01-01T00:00:00Z', { jobId: '' }),
    task('c', 'running', '2026-01-01T00:00:00Z'),
    task('d', 'held', '2026-01-01T00:00:00Z', { jobId: '' }),
  ];
  const resumed = S.RecoverTasks(tasks, 'T');
  assert.deepEqual(resumed.map((t) => t.id), ['a', 'c']);
  assert.equal(tasks[0].status, 'queued');
  assert.equal(tasks[1].status, 'failed');
  assert.equal(S.ErrorText(tasks[1].error), 'Gửi bị gián đoạn');
  assert.equal(tasks[3].status, 'held');
});

test('the queue lists the project tasks newest first, filtered and searched', () => {
  const tasks = [
    task('a', 'held', 'x', { prompt: 'Mèo đen' }),
    task('b', 'running', 'x', { prompt: 'Chó' }),
    task('c', 'failed', 'x', { prompt: 'mèo trắng', projectId: 'prj_1' }),
    task('d', 'cancelled', 'x', { prompt: 'Mèo vàng' }),
    task('e', 'done', 'x', { prompt: 'Mèo', mergedParentId: 'z' }),
  ];
  const ids = (opts) => Plain(S.VisibleTasks(tasks, opts).map((t) => t.id));
  assert.deepEqual(ids({ projectId: 'default', filter: 'all' }), ['d', 'b', 'a']);
  assert.deepEqual(ids({ projectId: 'all', filter: 'failed' }), ['d', 'c']);
  assert.deepEqual(ids({ projectId: 'default', filter: 'waiting' }), ['a']);
  assert.deepEqual(ids({ projectId: 'all', filter: 'all', search: 'MÈO' }), ['d', 'c', 'a']);
});

test('only the last 400 tasks are saved', () => {
  const tasks = Array.from({ length: 450 }, (_, i) => ({ id: String(i) }));
  const saved = S.QueueToSave(tasks, 400);
  assert.equal(saved.length, 400);
  assert.equal(saved[0].id, '50');
  assert.equal(S.QueueToSave(tasks.slice(0, 3), 400).length, 3);
});

test('a store entry installs, updates to another version or is already installed', () => {
  const cases = [
    [{ id: 'a', version: '1.0.0' }, null, { text: 'Cài đặt', disabled: false }],
    [{ id: 'a', version: '1.1.0' }, { id: 'a', version: '1.0.0' }, { text: 'Cập nhật (v1.1.0)', disabled: false }],
    [{ id: 'a', version: '0.9.0' }, { id: 'a', version: '1.0.0' }, { text: 'Cập nhật (v0.9.0)', disabled: false }],
    [{ id: 'a', version: '1.0.0' }, { id: 'a', version: '1.0.0' }, { text: 'Đã cài đặt', disabled: true }],
  ];
  for (const [entry, installed, want] of cases) assert.deepEqual(Plain(S.StoreButtonState(entry, installed)), want, JSON.stringify(entry));
});

test('projects: the default one is always there and stays; deleting moves tasks to it', () => {
  const now = '2026-12-15T10:00:00.000Z';
  const cases = [
    [null, { current: 'default', list: [{ id: 'default', name: 'Dự án Mặc định', createdAt: now }] }],
    [{ current: 'gone', list: [{ id: 'prj_a', name: 'A' }] },
      { current: 'default', list: [{ id: 'default', name: 'Dự án Mặc định', createdAt: now }, { id: 'prj_a', name: 'A' }] }],
    [{ current: 'all', list: [{ id: 'default', name: 'Mặc định' }, 7, { id: '' }, { id: 'prj_b', name: '  ' }] },
      { current: 'all', list: [{ id: 'default', name: 'Mặc định' }, { id: 'prj_b', name: 'prj_b' }] }],
  ];
  for (const [stored, want] of cases) assert.deepEqual(Plain(S.NormalizeProjects(stored, now)), want, JSON.stringify(stored));

  const projects = S.NormalizeProjects(null, now);
  S.AddProject(projects, ' Tết ', 'prj_t', now);
  assert.equal(projects.current, 'prj_t');
  assert.equal(S.RenameProject(projects, 'prj_t', '   '), false, 'an empty name is refused');
  assert.equal(S.RenameProject(projects, 'prj_t', 'Tết 2027'), true);
  const tasks = [{ id: '1', projectId: 'prj_t' }, { id: '2', projectId: 'default' }, { id: '3', projectId: 'prj_t' }];
  assert.equal(S.DeleteProject(projects, tasks, 'default'), -1, 'the default project cannot be deleted');
  assert.equal(S.DeleteProject(projects, tasks, 'prj_t'), 2);
  assert.deepEqual(Plain(tasks.map((t) => t.projectId)), ['default', 'default', 'default']);
  assert.equal(projects.current, 'default');
  assert.deepEqual(Plain(projects.list.map((p) => p.id)), ['default']);
});

test('engines: names, icons by ID keywords, test-only plugins skipped, tools matched by plugin or title', () => {
  for (const [name, want] of [['Studio Lab', 'Studio Lab Engine'], ['Kling Engine', 'Kling Engine'], ['Kavo Voice', 'Kavo Voice'], ['', ' Engine']]) {
    assert.equal(S.EngineName(name), want);
  }
  for (const [id, want] of [['kavo-kling', 'video'], ['kavo-voice', 'mic'], ['kavo-cards', 'image'], ['kavo-director', 'wand'], ['studio-lab', 'spark']]) {
    assert.equal(S.EngineIcon(id), want, id);
  }
  const engines = S.EnginesFromPlugins([{ id: 'studio-lab', name: 'Studio Lab', types: ['image', 'test'] }, { id: 'kavo-test', name: 'Test', types: ['test'] }]);
  assert.deepEqual(Plain(engines.map((e) => e.id)), ['all', 'studio-lab']);
  const lab = engines[1];
  assert.equal(S.EngineMatches(lab, { plugin: 'studio-lab', title: 'X' }), true);
  assert.equal(S.EngineMatches(lab, { plugin: 'other', title: 'Video LAB' }), true);
  assert.equal(S.EngineMatches(lab, { plugin: 'other', title: 'Video' }), false);
  assert.equal(S.EngineMatches(engines[0], { plugin: 'other', title: 'Video' }), true, '"all" shows every tool');
});

test('the director message: directive, the current script when there is one, then the request', () => {
  assert.equal(S.DirectorMessage('Làm đạo diễn.', '', 'Son môi'), '[SYSTEM DIRECTIVE] Làm đạo diễn.\n[YÊU CẦU]\nSon môi');
  assert.equal(S.DirectorMessage('D', 'Cảnh 1\n\nCảnh 2', 'Ngắn hơn'),
    '[SYSTEM DIRECTIVE] D\n[KỊCH BẢN HIỆN TẠI]\nCảnh 1\n\nCảnh 2\n[YÊU CẦU]\nNgắn hơn');
});

test('scenes become cards: text or prompt, images by upload position or path', () => {
  const up = ['/u/a.png', '/u/b.png'];
  const cards = Plain(S.CardsFromScenes([
    { text: ' Một ', startImage: 0, tailImage: 1 },
    { prompt: 'Hai', startImage: '/out/x.png', tailImage: 7 },
    { text: '', prompt: '' },
    'không phải cảnh',
    { text: 'Ba', startImage: 1.9 },
  ], up));
  assert.deepEqual(cards.map((c) => [c.text, c.start && c.start.path, c.end && c.end.path]),
    [['Một', '/u/a.png', '/u/b.png'], ['Hai', '/out/x.png', null], ['Ba', '/u/b.png', null]]);
  assert.deepEqual(Plain(S.CardsFromScenes(null, up)), []);
});

test('a merge takes the checked finished videos, else every free finished video of the project, oldest first', () => {
  const video = (id, extra) => Object.assign({ id, status: 'done', projectId: 'p', files: [{ path: '/o/' + id + '.mp4', mime: 'video/mp4' }] }, extra);
  const tasks = [
    video('a'),
    video('b', { projectId: 'q' }),
    { id: 'img', status: 'done', projectId: 'p', files: [{ path: '/o/i.png' }] },
    video('run', { status: 'running' }),
    video('m', { isMergeGroup: true }),
    video('folded', { mergedParentId: 'm' }),
    video('c', { files: [{ path: '/o/c.txt' }, { path: '/o/c.webm' }] }),
  ];
  const ids = (pick) => Plain(pick.sources.map((t) => t.id));
  assert.deepEqual(ids(S.PickMergeSources(tasks, {}, 'p')), ['a', 'c']);
  assert.deepEqual(Plain(S.PickMergeSources(tasks, {}, 'p').videos), ['/o/a.mp4', '/o/c.webm']);
  assert.deepEqual(ids(S.PickMergeSources(tasks, {}, 'all')), ['a', 'b', 'c']);
  assert.deepEqual(ids(S.PickMergeSources(tasks, { c: true, folded: true, img: true }, 'p')), ['folded', 'c'], 'checked ones win');
  assert.deepEqual(ids(S.PickMergeSources(tasks, { img: true, run: true }, 'p')), ['a', 'c'], 'nothing usable checked: all');
});
