// Plugin panels: a plugin's method returns a view (title, description,
// blocks of text, actions, tables and selects) that the page renders; the
// view's actions call the plugin's methods and the panel is read again.
// Every text of a view is the plugin's and goes in as text.

var PANEL_EMPTY_TEXT = 'Trống';
var PANEL_MALFORMED_TEXT = 'Plugin trả về bảng điều khiển không hợp lệ';
var NO_ACCOUNT_PANELS_TEXT = 'Chưa có plugin nào cần quản lý tài khoản.';
var BADGE_STYLES = { ok: 'done', good: 'done', success: 'done', done: 'done', warn: 'queued', warning: 'queued',
  bad: 'failed', error: 'failed', danger: 'failed', failed: 'failed', info: 'running', active: 'running' };
var BUTTON_STYLES = { primary: 'primary', danger: 'danger', ghost: 'ghost' };

function CallPlugin(pluginId, method, params) {
  return Api('POST', '/api/plugins/' + encodeURIComponent(pluginId) + '/call', { method: method, params: params || {} })
      .then(function (res) { return res ? res.result : null; });
}

function TextOf(v) {
  if (v === undefined || v === null) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

// The panels of the enabled plugins: [{plugin, panel}].
function EnabledPanels() {
  var out = [];
  App.plugins.forEach(function (p) {
    if (!p.enabled || !Array.isArray(p.panels)) return;
    p.panels.forEach(function (panel) {
      if (IsObject(panel) && panel.method) out.push({ plugin: p, panel: panel });
    });
  });
  return out;
}

// "Tài khoản": the only panel at once, a picker among several, or a note.
function OpenAccounts() {
  var list = EnabledPanels();
  if (!list.length) {
    Toast(NO_ACCOUNT_PANELS_TEXT, 'info');
    return;
  }
  if (list.length === 1) {
    OpenPanel(list[0].plugin, list[0].panel);
    return;
  }
  var picker = OpenDialog({ title: 'Tài khoản', className: 'dlg-picker', body: [
    El('p', { className: 'muted', text: 'Chọn bảng quản lý của plugin' }),
    El('div', { className: 'picker-list' }, list.map(function (x) {
      return El('button', { type: 'button', className: 'picker-item', attrs: { 'data-plugin': x.plugin.id, 'data-panel': String(x.panel.id) },
        onclick: function () { picker.close(); OpenPanel(x.plugin, x.panel); } }, [
        Icon('user'), El('span', { className: 'picker-title', text: TextOf(x.panel.title || x.panel.id) }),
        El('span', { className: 'picker-sub', text: x.plugin.name || x.plugin.id })
      ]);
    }))
  ] });
}

function OpenPanel(plugin, panel) {
  var state = { plugin: plugin, panel: panel, dialog: null, loading: false };
  state.dialog = OpenDialog({ title: TextOf(panel.title || panel.id), className: 'dlg-panel' });
  state.dialog.el.setAttribute('data-panel', String(panel.id));
  LoadPanel(state);
  return state;
}

function LoadPanel(state) {
  if (!state.dialog.isOpen()) return Promise.resolve();
  state.loading = true;
  state.dialog.el.classList.add('loading');
  return CallPlugin(state.plugin.id, state.panel.method, {}).then(function (view) {
    if (!IsObject(view) || (view.blocks !== undefined && !Array.isArray(view.blocks))) {
      Fill(state.dialog.body, El('div', { className: 'panel-error' }, [Icon('alert'), El('span', { text: PANEL_MALFORMED_TEXT })]));
      return;
    }
    if (view.title !== undefined && view.title !== null && view.title !== '') state.dialog.setTitle(TextOf(view.title));
    Fill(state.dialog.body, RenderView(view, state));
  }, function (failure) {
    Fill(state.dialog.body, El('div', { className: 'panel-error' }, [Icon('alert'), El('span', { text: failure.text })]));
    ReportFailure('Không mở được bảng ' + TextOf(state.panel.title || state.panel.id), failure);
  }).then(function () {
    state.loading = false;
    state.dialog.el.classList.remove('loading');
  });
}

function RenderView(view, state) {
  var out = [];
  if (view.description) out.push(El('p', { className: 'panel-desc', text: TextOf(view.description) }));
  (view.blocks || []).forEach(function (block) {
    if (!IsObject(block)) return;
    var el = RenderBlock(block, state);
    if (el) out.push(el);
  });
  if (!out.length) out.push(El('p', { className: 'muted', text: PANEL_EMPTY_TEXT }));
  return out;
}

function RenderBlock(block, state) {
  switch (block.type) {
    case 'text':
      return El('p', { className: 'panel-text' + (block.muted ? ' muted' : ''), text: TextOf(block.text) });
    case 'actions':
      return El('div', { className: 'panel-actions' }, (Array.isArray(block.items) ? block.items : []).filter(IsObject).map(function (a) {
        return ActionButton(a, state);
      }));
    case 'table':
      return PanelTable(block, state);
    case 'select':
      return PanelSelect(block, state);
    default:
      return El('p', { className: 'muted', text: 'Khối không hỗ trợ: ' + TextOf(block.type) });
  }
}

function PanelTable(block, state) {
  var columns = Array.isArray(block.columns) ? block.columns : [];
  var rows = (Array.isArray(block.rows) ? block.rows : []).filter(IsObject);
  var hasActions = rows.some(function (r) { return Array.isArray(r.actions) && r.actions.length; });
  if (!rows.length) return El('div', { className: 'panel-empty', text: block.empty ? TextOf(block.empty) : PANEL_EMPTY_TEXT });
  var head = columns.length ? El('thead', null, El('tr', null, columns.map(function (c) { return El('th', { text: TextOf(c) }); })
      .concat(hasActions ? [El('th')] : []))) : null;
  return El('table', { className: 'table panel-table' }, [head, El('tbody', null, rows.map(function (row) {
    var cells = (Array.isArray(row.cells) ? row.cells : []).map(function (cell) { return El('td', null, PanelCell(cell)); });
    if (hasActions) {
      cells.push(El('td', null, El('div', { className: 'row-actions' }, (Array.isArray(row.actions) ? row.actions : []).filter(IsObject).map(function (a) {
        return ActionButton(a, state);
      }))));
    }
    return El('tr', null, cells);
  }))]);
}

// A cell is a plain value or {text, badge, sub}.
function PanelCell(cell) {
  if (!IsObject(cell)) return [El('span', { text: TextOf(cell) })];
  var main = cell.badge
      ? El('span', { className: 'badge badge-' + (BADGE_STYLES[String(cell.badge)] || 'plain'), text: TextOf(cell.text) })
      : El('span', { text: TextOf(cell.text) });
  return [main, cell.sub !== undefined && cell.sub !== null && cell.sub !== '' ? El('div', { className: 'cell-sub', text: TextOf(cell.sub) }) : null];
}

function PanelSelect(block, state) {
  var options = (Array.isArray(block.options) ? block.options : []).filter(IsObject);
  var select = El('select', { className: 'input', attrs: { 'aria-label': TextOf(block.label) } }, options.map(function (o) {
    return El('option', { value: TextOf(o.value), text: TextOf(o.label !== undefined ? o.label : o.value), selected: TextOf(o.value) === TextOf(block.value) });
  }));
  select.addEventListener('change', function () {
    if (!IsObject(block.action)) return;
    var action = Object.assign({}, block.action);
    action.params = Object.assign({}, IsObject(action.params) ? action.params : {});
    action.params[typeof action.param === 'string' && action.param ? action.param : 'value'] = select.value;
    RunPanelAction(action, state, select);
  });
  return El('label', { className: 'panel-select' }, [
    El('span', { className: 'field-label', text: TextOf(block.label) }), select,
    block.help ? El('span', { className: 'field-help', text: TextOf(block.help) }) : null
  ]);
}

function ActionButton(action, state) {
  var style = BUTTON_STYLES[String(action.style)] || '';
  var button = IconButton('', TextOf(action.label || action.method), { variant: style, title: TextOf(action.title),
    className: 'panel-action', onclick: function () { RunPanelAction(action, state, button); } });
  return button;
}

// confirm → prompt → call (busy text on the control) → toast of the
// result's message (error when ok is false) or the done text → reload.
function RunPanelAction(action, state, control) {
  if (!action.method) return Promise.resolve();
  if (action.confirm && !Confirm(TextOf(action.confirm))) {
    if (state.dialog.isOpen()) LoadPanel(state);  // a select goes back to its value
    return Promise.resolve();
  }
  var params = Object.assign({}, IsObject(action.params) ? action.params : {});
  var ask = IsObject(action.prompt) ? AskValue(TextOf(action.prompt.label || action.prompt.param), action.prompt.default) : Promise.resolve('');
  return ask.then(function (value) {
    if (value === null) return;
    if (IsObject(action.prompt)) params[typeof action.prompt.param === 'string' && action.prompt.param ? action.prompt.param : 'value'] = value;
    var label = control && control.querySelector ? control.querySelector('span') : null;
    var before = label ? label.textContent : '';
    if (control) control.disabled = true;
    if (label && action.busy) label.textContent = TextOf(action.busy);
    return CallPlugin(state.plugin.id, action.method, params).then(function (result) {
      var message = IsObject(result) && result.message ? TextOf(result.message) : '';
      var failed = IsObject(result) && result.ok === false;
      if (message) Toast(message, failed ? 'error' : 'ok');
      else if (failed) Toast('Thao tác không thành công', 'error');
      else if (action.done) Toast(TextOf(action.done), 'ok');
    }, function (failure) {
      ReportFailure(TextOf(action.label || action.method), failure);
    }).then(function () {
      if (control) control.disabled = false;
      if (label) label.textContent = before;
      LoadCatalogue();
      return LoadPanel(state);
    });
  });
}
