// The page's state and its render loop. Changes mark parts of the page
// dirty; one animation frame renders every dirty part once, however many
// events arrived in between.

var App = {
  tiles: [],           // composer tools (merge tools left out), sorted by order
  allTiles: [],        // every tile as the core sent it
  plugins: [],
  health: null,
  tasks: [],           // oldest first; the queue shows them newest first
  ui: {},
  projects: null,
  selectedTaskId: '',
  checked: {},         // task id -> true
  search: '',
  refs: [],            // reference images: {id, name, tag, path, url, pending, error}
  cards: [],           // scene cards: {text, start, end} (start/end: {path, url, name, pending})
  formValues: {},      // cap -> {field: raw value}
  uploads: 0,          // uploads in flight
  tilesLoaded: false,
  coreReachable: true,
  renders: 0           // frames that rendered something (for the speed figures)
};

// Hooks the studio's later parts (plugin hub, panels, projects, engines,
// copilot, merge) register to slot into the page.
var Extensions = {
  openHub: null
};

var dirtyParts = {};
var frameRequested = false;
var renderingHeld = false;
var RENDERERS = {};

function RegisterRenderer(part, fn) {
  RENDERERS[part] = fn;
}

function Invalidate() {
  for (var i = 0; i < arguments.length; i++) dirtyParts[arguments[i]] = true;
  RequestFrame();
}

function RequestFrame() {
  if (frameRequested || renderingHeld || pressHeld) return;
  frameRequested = true;
  window.requestAnimationFrame(RenderDirty);
}

// While held, changes are only noted; ResumeRendering draws them all in the
// next frame.
function HoldRendering() {
  renderingHeld = true;
}

function ResumeRendering() {
  renderingHeld = false;
  if (Object.keys(dirtyParts).length) RequestFrame();
}

// A press (pointer down until up) holds redraws too: a part redrawn between
// the two replaces the button under the pointer, and the browser then gives
// the click to neither (a live task's progress redraws its row several times
// a second). The release ends the hold; the click it makes is dispatched
// before the next frame draws. A release that never comes (the pointer left
// the window) ends it after PRESS_HOLD_MAX_MS.
var pressHeld = false;
var pressTimer = 0;
var PRESS_HOLD_MAX_MS = 1500;

function HoldForPress() {
  pressHeld = true;
  window.clearTimeout(pressTimer);
  pressTimer = window.setTimeout(ReleasePress, PRESS_HOLD_MAX_MS);
}

function ReleasePress() {
  if (!pressHeld) return;
  pressHeld = false;
  window.clearTimeout(pressTimer);
  if (Object.keys(dirtyParts).length) RequestFrame();
}

function WatchPresses() {
  window.addEventListener('pointerdown', HoldForPress, true);
  ['pointerup', 'pointercancel', 'dragstart'].forEach(function (type) {
    window.addEventListener(type, ReleasePress, true);
  });
  // The window losing the focus; an element's blur (the press itself moves
  // the focus) does not end the press.
  window.addEventListener('blur', function (e) {
    if (e.target === window) ReleasePress();
  });
}

function RenderDirty() {
  frameRequested = false;
  if (pressHeld) return;  // the parts stay dirty; the release draws them
  var parts = dirtyParts;
  dirtyParts = {};
  var any = false;
  Object.keys(RENDERERS).forEach(function (part) {
    if (!parts[part]) return;
    any = true;
    RENDERERS[part]();
  });
  if (any) App.renders++;
}

function TaskById(id) {
  for (var i = App.tasks.length - 1; i >= 0; i--) if (App.tasks[i].id === id) return App.tasks[i];
  return null;
}

function TileByCap(cap) {
  for (var i = 0; i < App.allTiles.length; i++) if (App.allTiles[i].cap === cap) return App.allTiles[i];
  return null;
}

function SelectedTool() {
  var cap = App.ui.cap;
  for (var i = 0; i < App.tiles.length; i++) if (App.tiles[i].cap === cap) return App.tiles[i];
  return App.tiles[0] || null;
}

// A task changed: save the queue (throttled) and redraw what shows it.
function TasksChanged() {
  SaveQueueSoon();
  Invalidate('queue', 'preview', 'chrome', 'library');
}

function NowIso() {
  return new Date().toISOString();
}
