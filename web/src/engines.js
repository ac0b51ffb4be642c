// The engine switcher: engines are the installed plugins (plus "all"),
// each with a name, an icon chosen by keywords of its ID and a keyword
// pattern; the chosen engine hides the tool tabs that are not its own and
// sets the copilot's per-engine texts.

var ALL_ENGINES = { id: 'all', name: 'Tất cả engine', icon: 'spark', plugin: '', pattern: null };
// Words of plugin IDs that say nothing about the engine.
var ENGINE_GENERIC_WORDS = { kavo: 1, studio: 1, plugin: 1, engine: 1, media: 1, ai: 1 };
// Icon by keywords of the plugin's ID, first match wins.
var ENGINE_ICON_KEYWORDS = [
  [/video|kling|veo|sora|runway|film|clip|movie/i, 'video'],
  [/voice|tts|speech|audio|music|sound/i, 'mic'],
  [/direct|script|chat|gpt|writer/i, 'wand'],
  [/image|photo|art|draw|card|flux|paint|sticker/i, 'image']
];

function EngineName(name) {
  var text = String(name || '');
  return /Engine|Voice/.test(text) ? text : text + ' Engine';
}

function EngineIcon(id) {
  for (var i = 0; i < ENGINE_ICON_KEYWORDS.length; i++) {
    if (ENGINE_ICON_KEYWORDS[i][0].test(id)) return ENGINE_ICON_KEYWORDS[i][1];
  }
  return 'spark';
}

function EscapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The distinctive words of a plugin ID as a case-insensitive pattern
// ("studio-lab" → /lab/i), or null when none is left.
function EnginePattern(id) {
  var words = String(id || '').toLowerCase().split(/[^a-z0-9]+/).filter(function (w) {
    return w.length >= 2 && !ENGINE_GENERIC_WORDS[w];
  });
  return words.length ? new RegExp(words.map(EscapeRegExp).join('|'), 'i') : null;
}

// A plugin that only offers test capabilities is not an engine.
function IsTestPlugin(p) {
  var types = Array.isArray(p.types) ? p.types : [];
  return types.length > 0 && types.every(function (t) { return t === 'test'; });
}

function EnginesFromPlugins(plugins) {
  return [ALL_ENGINES].concat((plugins || []).filter(function (p) { return IsObject(p) && p.id && !IsTestPlugin(p); }).map(function (p) {
    return { id: p.id, name: EngineName(p.name || p.id), icon: EngineIcon(p.id), plugin: p.id, pattern: EnginePattern(p.id) };
  }));
}

// A tool belongs to an engine when it is its plugin's or its title matches
// the engine's keywords.
function EngineMatches(engine, tile) {
  if (!engine || !engine.plugin) return true;
  if (tile.plugin === engine.plugin) return true;
  return !!engine.pattern && engine.pattern.test(String(tile.title || ''));
}

// --- the switcher ---

function Engines() {
  return EnginesFromPlugins(App.plugins);
}

function CurrentEngine() {
  var list = Engines();
  for (var i = 0; i < list.length; i++) if (list[i].id === App.engine) return list[i];
  return ALL_ENGINES;
}

function BuildEngines() {
  Ui.engineIcon = El('span', { className: 'slot-icon-wrap' });
  Ui.engineSelect = El('select', { className: 'input engine-select', id: 'engine-select', attrs: { 'aria-label': 'Engine' },
    onchange: function (e) { ChooseEngine(e.target.value); } });
  AppendChildren(Ui.engineSlot, [Ui.engineIcon, Ui.engineSelect,
    IconButton('rotate', '', { title: 'Chuyển engine kế tiếp', variant: 'ghost', attrs: { id: 'engine-rotate' }, onclick: RotateEngine })]);
  RegisterRenderer('engines', RenderEngines);
  Invalidate('engines');
}

var lastEngineIds = '';

// After the plugins were read: the switcher and the tool tabs are redrawn
// only when the engines changed (the composer keeps what is being typed).
function EnginesMaybeChanged() {
  var ids = Engines().map(function (e) { return e.id; }).join('\n');
  if (ids === lastEngineIds) return;
  lastEngineIds = ids;
  Invalidate('engines', 'composer', 'copilot');
}

function ChooseEngine(id) {
  App.engine = id;
  WriteStored(STORE_KEYS.engine, id);
  // The selected tool moves to the engine's first one when it is not its.
  var engine = CurrentEngine();
  var tool = SelectedTool();
  if (tool && !EngineMatches(engine, tool)) {
    var first = App.tiles.filter(function (t) { return EngineMatches(engine, t); })[0];
    if (first) {
      App.ui.cap = first.cap;
      SaveUi();
    }
  }
  Invalidate('engines', 'composer', 'copilot');
}

function RotateEngine() {
  var list = Engines();
  var at = list.map(function (e) { return e.id; }).indexOf(CurrentEngine().id);
  ChooseEngine(list[(at + 1) % list.length].id);
}

function RenderEngines() {
  var list = Engines();
  var cur = CurrentEngine();
  Fill(Ui.engineIcon, Icon(cur.icon, 'slot-icon'));
  Fill(Ui.engineSelect, list.map(function (e) { return El('option', { value: e.id, text: e.name, selected: e.id === cur.id }); }));
}

// Tool tabs the chosen engine shows (the selected tool always stays).
function ToolTabsShown(selected) {
  var engine = CurrentEngine();
  return App.tiles.filter(function (t) { return t === selected || EngineMatches(engine, t); });
}

// A tool of another engine's plugin brings its engine along.
function EngineFollowsTool(tile) {
  var engine = CurrentEngine();
  if (!tile || !engine.plugin || EngineMatches(engine, tile)) return;
  var own = Engines().filter(function (e) { return e.plugin === tile.plugin; })[0];
  if (own) ChooseEngine(own.id);
}
