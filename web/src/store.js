// The page's state in local storage. Every key holds JSON; a failed write
// (quota, private mode) is ignored and the page keeps working in memory.

var STORE_KEYS = {
  queue: 'kavo.studio.queue.v1',
  ui: 'kavo.studio.ui.v1',
  projects: 'kavo.studio.projects.v1',
  engine: 'kavo.studio.engine.v1',
  director: 'kavo.studio.director.v1'
};
var QUEUE_SAVE_MAX = 400;
var QUEUE_SAVE_INTERVAL_MS = 200;
var DEFAULT_PROJECT = { id: 'default', name: 'Dự án Mặc định' };

function ReadStored(key, fallback) {
  try {
    var text = window.localStorage.getItem(key);
    if (text === null) return fallback;
    var v = JSON.parse(text);
    return v === null || v === undefined ? fallback : v;
  } catch (e) {
    return fallback;
  }
}

function WriteStored(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch (e) {
    return false;
  }
}

var queueSaveTimer = 0;

// Writes the queue at most once per 200 ms: the first change arms a timer,
// later ones ride along with it.
function SaveQueueSoon() {
  if (queueSaveTimer) return;
  queueSaveTimer = window.setTimeout(SaveQueueNow, QUEUE_SAVE_INTERVAL_MS);
}

function SaveQueueNow() {
  if (queueSaveTimer) window.clearTimeout(queueSaveTimer);
  queueSaveTimer = 0;
  WriteStored(STORE_KEYS.queue, QueueToSave(App.tasks, QUEUE_SAVE_MAX));
}

function SaveUi() {
  WriteStored(STORE_KEYS.ui, App.ui);
}

function LoadStoredState() {
  var tasks = ReadStored(STORE_KEYS.queue, []);
  App.tasks = Array.isArray(tasks) ? tasks.filter(function (t) { return IsObject(t) && typeof t.id === 'string'; }) : [];
  var ui = ReadStored(STORE_KEYS.ui, {});
  App.ui = IsObject(ui) ? ui : {};
  if (App.ui.refMode !== 'pair') App.ui.refMode = 'shared';
  if (QUEUE_FILTERS.indexOf(App.ui.filter) < 0) App.ui.filter = 'all';
  if (App.ui.view !== 'library') App.ui.view = 'studio';
  if (typeof App.ui.draft !== 'string') App.ui.draft = '';
  if (App.ui.editorMode !== 'text') App.ui.editorMode = 'cards';
  if (ASPECT_RATIOS.indexOf(App.ui.ratio) < 0) App.ui.ratio = '9:16';
  App.projects = NormalizeProjects(ReadStored(STORE_KEYS.projects, null), new Date().toISOString());
  WriteStored(STORE_KEYS.projects, App.projects);
  App.engine = String(ReadStored(STORE_KEYS.engine, ALL_ENGINES.id) || ALL_ENGINES.id);
  var director = ReadStored(STORE_KEYS.director, {});
  App.director = IsObject(director) ? director : {};
}

function CurrentProjectId() {
  var cur = App.projects && App.projects.current;
  return typeof cur === 'string' && cur ? cur : 'default';
}
