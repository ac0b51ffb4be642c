// The plugin hub: the installed plugins with their actions, the plugin
// store and the install area (market.js, proposal.js fill the other tabs).
// The tiles and plugins are reloaded after every action and when the hub
// closes.

var Hub = { dialog: null, tab: 'installed', busy: {} };

function BuildHubEntry() {
  Extensions.openHub = OpenHub;
  Ui.navStore = El('button', { type: 'button', className: 'nav-item', title: 'Kho plugin', attrs: { 'data-view': 'store' },
    onclick: function () { CloseDrawer(); OpenHub('store'); } }, [Icon('store'), El('span', { className: 'nav-text', text: 'Kho plugin' })]);
  Ui.navAccounts = El('button', { type: 'button', className: 'nav-item', title: 'Tài khoản', attrs: { 'data-view': 'accounts' },
    onclick: function () { CloseDrawer(); OpenAccounts(); } }, [Icon('user'), El('span', { className: 'nav-text', text: 'Tài khoản' })]);
  AppendChildren(Ui.sidebarExtra, [Ui.navStore, Ui.navAccounts]);
  Ui.pluginsChip.classList.add('chip-button');
  Ui.pluginsChip.setAttribute('role', 'button');
  Ui.pluginsChip.tabIndex = 0;
  Ui.pluginsChip.addEventListener('click', function () { OpenHub('installed'); });
  RegisterRenderer('hub', RenderHub);
}

function OpenHub(tab) {
  Hub.tab = tab === 'store' || tab === 'install' ? tab : 'installed';
  if (!Hub.dialog || !Hub.dialog.isOpen()) {
    Hub.tabs = El('div', { className: 'hub-tabs', attrs: { role: 'tablist' } }, [['installed', 'Đã cài đặt'], ['store', 'Kho plugin'], ['install', 'Cài từ file']].map(function (t) {
      return El('button', { type: 'button', className: 'filter', text: t[1], attrs: { 'data-tab': t[0], role: 'tab' },
        onclick: function () { Hub.tab = t[0]; Invalidate('hub'); if (t[0] === 'store') LoadStore(); } });
    }));
    Hub.installed = El('div', { className: 'hub-pane', id: 'hub-installed' });
    Hub.store = El('div', { className: 'hub-pane', id: 'hub-store' });
    Hub.install = BuildInstallArea();
    Hub.dialog = OpenDialog({ title: 'Quản lý plugin', className: 'dlg-hub', body: [Hub.tabs, Hub.installed, Hub.store, Hub.install],
      onClose: function () { Hub.dialog = null; LoadCatalogue(); } });
    Hub.dialog.el.id = 'hub';
  }
  if (Hub.tab === 'store') LoadStore();
  LoadCatalogue();
  Invalidate('hub');
}

function RenderHub() {
  if (!Hub.dialog || !Hub.dialog.isOpen()) return;
  Array.prototype.forEach.call(Hub.tabs.children, function (b) {
    b.classList.toggle('on', b.getAttribute('data-tab') === Hub.tab);
  });
  Show(Hub.installed, Hub.tab === 'installed');
  Show(Hub.store, Hub.tab === 'store');
  Show(Hub.install, Hub.tab === 'install');
  RenderInstalled();
  RenderStore();
}

function PluginById(id) {
  for (var i = 0; i < App.plugins.length; i++) if (App.plugins[i].id === id) return App.plugins[i];
  return null;
}

function RenderInstalled() {
  var list = App.plugins;
  if (!list.length) {
    Fill(Hub.installed, El('div', { className: 'empty-state small', text: 'Chưa có plugin nào' }));
    return;
  }
  var head = El('tr', null, ['Plugin', 'Phiên bản', 'Trạng thái', ''].map(function (h) { return El('th', { text: h }); }));
  Fill(Hub.installed, El('table', { className: 'table hub-table' }, [El('thead', null, head), El('tbody', null, list.map(InstalledRow))]));
}

function InstalledRow(p) {
  var busy = !!Hub.busy[p.id];
  var bad = BROKEN_PLUGIN_STATES.indexOf(p.state) >= 0;
  var panels = p.enabled && Array.isArray(p.panels) ? p.panels.filter(IsObject) : [];
  var actions = panels.map(function (panel) {
    return IconButton('user', String(panel.title || panel.id), { variant: 'ghost', className: 'panel-open', disabled: busy,
      onclick: function () { OpenPanel(p, panel); } });
  }).concat([
    p.enabled
      ? IconButton('pause', 'Tắt', { disabled: busy, attrs: { 'data-act': 'disable' }, onclick: function () { PluginAction(p, 'disable'); } })
      : IconButton('play', 'Bật', { disabled: busy, attrs: { 'data-act': 'enable' }, onclick: function () { PluginAction(p, 'enable'); } }),
    IconButton('log', 'Xem Log', { disabled: busy, attrs: { 'data-act': 'logs' }, onclick: function () { OpenLogs(p); } }),
    IconButton('retry', 'Khởi động lại', { disabled: busy || !p.enabled, attrs: { 'data-act': 'restart' }, onclick: function () { PluginAction(p, 'restart'); } }),
    IconButton('trash', 'Gỡ', { variant: 'danger', disabled: busy, attrs: { 'data-act': 'remove' }, onclick: function () { RemovePlugin(p); } })
  ]);
  return El('tr', { attrs: { 'data-plugin': p.id } }, [
    El('td', { className: 'hub-name' }, [
      El('div', null, [El('strong', { text: p.name || p.id }), p.dev ? El('span', { className: 'badge badge-dev', text: 'Dev' }) : null]),
      El('div', { className: 'hub-id', text: p.id }),
      p.description ? El('div', { className: 'hub-desc', text: p.description }) : null
    ]),
    El('td', { className: 'hub-version', text: p.version ? 'v' + p.version : '' }),
    El('td', { className: 'hub-state' }, [
      El('span', { className: 'badge ' + (bad ? 'badge-failed' : p.state === 'READY' ? 'badge-done' : ''), text: LabelOf(PLUGIN_STATE_LABELS, p.state) }),
      p.reason ? El('div', { className: 'hub-reason', text: p.reason }) : null
    ]),
    El('td', null, El('div', { className: 'hub-actions' }, actions))
  ]);
}

var PLUGIN_ACTION_DONE = { enable: 'Đã bật ', disable: 'Đã tắt ', restart: 'Đã khởi động lại ' };

// Runs one hub action; the row stays disabled until the core answered and
// the plugin list came back.
function RunPluginRequest(p, method, path, done) {
  Hub.busy[p.id] = true;
  Invalidate('hub');
  return Api(method, path).then(function () {
    if (done) Toast(done + (p.name || p.id), 'ok');
    return true;
  }, function (failure) {
    return failure;
  }).then(function (outcome) {
    return LoadCatalogue().then(function () {
      delete Hub.busy[p.id];
      Invalidate('hub', 'composer');
      return outcome;
    });
  });
}

function PluginAction(p, action) {
  return RunPluginRequest(p, 'POST', '/api/plugins/' + encodeURIComponent(p.id) + '/' + action, PLUGIN_ACTION_DONE[action]).then(function (outcome) {
    if (outcome !== true) ReportFailure('Không thực hiện được', outcome);
  });
}

// Removes after a confirmation; when other plugins depend on this one the
// core refuses (409) and the user may remove it by force.
function RemovePlugin(p) {
  if (!Confirm('Gỡ plugin ' + (p.name || p.id) + '? Các file kết quả vẫn còn trên ổ đĩa.')) return Promise.resolve();
  var path = '/api/plugins/' + encodeURIComponent(p.id);
  return RunPluginRequest(p, 'DELETE', path, 'Đã gỡ ').then(function (outcome) {
    if (outcome === true) return;
    if (outcome.status === 409 && Confirm(outcome.text + '\n\nVẫn gỡ bắt buộc? Các plugin kia có thể ngừng hoạt động.')) {
      return RunPluginRequest(p, 'DELETE', path + '?force=1', 'Đã gỡ ').then(function (again) {
        if (again !== true) ReportFailure('Không gỡ được plugin', again);
      });
    }
    ReportFailure('Không gỡ được plugin', outcome);
  });
}

var LOG_LINES = 200;

function OpenLogs(p) {
  var pre = El('pre', { className: 'plugin-log', id: 'plugin-log', text: 'Đang tải…' });
  var load = function () {
    Api('GET', '/api/plugins/' + encodeURIComponent(p.id) + '/logs?lines=' + LOG_LINES).then(function (res) {
      var text = res && typeof res.content === 'string' ? res.content : '';
      pre.textContent = text.trim() ? text : '(Chưa có log)';
      pre.scrollTop = pre.scrollHeight;
    }, function (failure) {
      pre.textContent = failure.text;
    });
  };
  OpenDialog({ title: 'Log: ' + (p.name || p.id), className: 'dlg-log', body: [pre],
    footer: [IconButton('retry', 'Làm mới', { attrs: { id: 'log-refresh' }, onclick: load })] });
  load();
}
