// Start-up: stored state, the page's frame, the core's catalogue, recovery
// of tasks left active, and the periodic refreshes.

var CATALOGUE_REFRESH_MS = 30000;
var TIME_LABEL_REFRESH_MS = 15000;

var FIRST_RENDER_WAIT_MS = 400;

function LoadCatalogue() {
  return Promise.all([LoadTiles(), LoadPlugins()]);
}

function LoadTiles() {
  return Api('GET', '/api/ui/tiles').then(function (list) {
    CoreReached(true);
    SetTiles(list);
  }, function (failure) {
    // A core that stopped answering is told once (CoreReached), not at
    // every periodic reload.
    var told = failure.status === 0 && App.tilesLoaded;
    CoreReached(failure.status !== 0);
    if (!App.tilesLoaded) {
      App.tilesLoaded = true;
      Invalidate('composer');
    }
    if (!told) ReportFailure('Không tải được danh sách công cụ', failure);
  });
}

function LoadPlugins() {
  return Api('GET', '/api/plugins').then(function (list) {
    App.plugins = (Array.isArray(list) ? list : []).filter(IsObject);
    App.pluginsLoaded = true;
    Invalidate('chrome', 'hub', 'copilot');
    EnginesMaybeChanged();
  }, function () { /* the tiles' failure already told the user */ });
}

function LoadHealth() {
  return Api('GET', '/api/health').then(function (h) {
    if (IsObject(h)) App.health = h;
    Invalidate('chrome');
  }, function () { /* shown by the catalogue's failure */ });
}

function Boot() {
  // The core is asked first (the page's head has already preloaded the
  // catalogue); the stored state is read and the frame built while the
  // answers travel.
  var tiles = LoadTiles();
  LoadPlugins();
  LoadHealth();
  HoldRendering();
  WatchPresses();
  LoadStoredState();
  CardsFromDraft();
  BuildLayout();
  BuildQueue();
  BuildComposer();
  BuildPreview();
  BuildLibrary();
  BuildHubEntry();
  BuildProjects();
  BuildEngines();
  BuildCopilot();
  RegisterRenderer('chrome', RenderChrome);
  RegisterRenderer('composer', RenderComposer);
  RegisterRenderer('editor', RenderEditor);
  RegisterRenderer('composer-actions', RenderComposerActions);
  RegisterRenderer('queue', RenderQueue);
  RegisterRenderer('preview', RenderPreview);
  RegisterRenderer('library', RenderLibrary);
  RegisterRenderer('log', RenderLog);

  var resumed = RecoverTasks(App.tasks, NowIso());
  var finished = App.tasks.filter(function (t) { return IsTerminalStatus(t.status); });
  if (finished.length) App.selectedTaskId = finished[finished.length - 1].id;
  Invalidate('chrome', 'composer', 'editor', 'queue', 'preview', 'library', 'log');
  // The frame appears with the tools in it, in one render, rather than
  // empty first and filled a frame later; a slow core gets the frame (with
  // its "loading" line) after FIRST_RENDER_WAIT_MS.
  var wait = window.setTimeout(ShowFrame, FIRST_RENDER_WAIT_MS);
  tiles.then(function () {
    window.clearTimeout(wait);
    ShowFrame();
  });

  if (resumed.length) {
    LogLine('Khôi phục theo dõi các task đang chạy…');
    Promise.all(resumed.map(PollTask)).then(RunTracker);
  }
  SaveQueueSoon();
  window.setInterval(LoadCatalogue, CATALOGUE_REFRESH_MS);
  window.setInterval(function () { Invalidate('queue'); }, TIME_LABEL_REFRESH_MS);
  window.addEventListener('pagehide', SaveQueueNow);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', Boot);
  else Boot();
}
