// Installing a plugin from a .zip file (uploaded) or a path on the core's
// machine, and the proposal the core answers with: what the plugin brings
// and needs, and a button that enables it with its dependencies.

var DEPENDENCY_ACTION_LABELS = { install: 'sẽ cài', present: 'đã có', missing: 'còn thiếu' };
var SURFACE_LABELS = { ui: 'Studio', mcp: 'MCP', cli: 'Dòng lệnh' };

function BuildInstallArea() {
  Hub.zipPicker = El('input', { type: 'file', className: 'hidden-file', id: 'install-zip', attrs: { accept: '.zip,application/zip', 'aria-label': 'Chọn file .zip' },
    onchange: function (e) { var f = e.target.files[0]; e.target.value = ''; if (f) InstallZip(f); } });
  Hub.pathInput = El('input', { type: 'text', className: 'input', id: 'install-path', placeholder: '/đường/dẫn/plugin.zip hoặc thư mục plugin',
    attrs: { 'aria-label': 'Đường dẫn plugin' } });
  Hub.proposal = El('div', { className: 'proposal', id: 'proposal', hidden: true });
  Hub.installNote = El('div', { className: 'install-note', hidden: true });
  return El('div', { className: 'hub-pane install-area', id: 'hub-install' }, [
    El('div', { className: 'install-row' }, [
      IconButton('upload', 'Chọn file .zip', { variant: 'primary', onclick: function () { Hub.zipPicker.click(); } }), Hub.zipPicker,
      El('span', { className: 'hint', text: 'hoặc' }),
      Hub.pathInput,
      IconButton('download', 'Cài từ đường dẫn', { attrs: { id: 'install-path-btn' }, onclick: function () { InstallPath(Hub.pathInput.value); } })
    ]),
    Hub.installNote, Hub.proposal
  ]);
}

function InstallNote(text) {
  Hub.installNote.textContent = text;
  Show(Hub.installNote, !!text);
}

function InstallZip(file) {
  var form = new FormData();
  form.append('file', file, file.name);
  InstallNote('Đang cài ' + file.name + '…');
  return InstallDone(SendRequest('/api/plugins/install', { method: 'POST', credentials: 'same-origin', cache: 'no-store', body: form }));
}

function InstallPath(path) {
  if (!String(path || '').trim()) {
    Toast('Cần đường dẫn file .zip hoặc thư mục plugin', 'error');
    return Promise.resolve();
  }
  InstallNote('Đang cài từ ' + path + '…');
  return InstallDone(Api('POST', '/api/plugins/install', { path: path }));
}

function InstallDone(request) {
  return request.then(function (proposal) {
    InstallNote('');
    Toast('Đã cài plugin ' + (proposal && proposal.plugin ? proposal.plugin : ''), 'ok');
    ShowProposal(proposal);
  }, function (failure) {
    InstallNote('');
    ReportFailure('Không cài được plugin', failure);
  }).then(LoadCatalogue);
}

function ListOf(v) {
  return Array.isArray(v) ? v : [];
}

function ProposalSection(title, items, render) {
  return El('section', { className: 'prop-section' }, [
    El('h3', { text: title + ' (' + items.length + ')' }),
    items.length ? El('ul', null, items.map(function (x) { return El('li', null, render(x)); })) : El('p', { className: 'muted', text: 'Không có' })
  ]);
}

function ShowProposal(proposal) {
  if (!IsObject(proposal) || !proposal.plugin) return;
  Hub.tab = 'install';
  var p = proposal;
  var deps = ListOf(p.dependencies).filter(IsObject);
  var enableButton = IconButton('check', 'Bật tất cả', { variant: 'primary', attrs: { id: 'enable-all' }, onclick: function () {
    enableButton.disabled = true;
    EnableAll(p).then(function () { enableButton.disabled = false; });
  } });
  Fill(Hub.proposal, [
    El('div', { className: 'prop-head' }, [
      El('div', null, [El('strong', { text: p.plugin }), El('span', { className: 'hub-id', text: p.version ? ' v' + p.version : '' })]),
      enableButton
    ]),
    El('div', { className: 'prop-grid' }, [
      ProposalSection('Chức năng', ListOf(p.capabilities).filter(IsObject), function (c) {
        return [El('span', { text: (c.title || c.id) + ' ' }), El('code', { text: String(c.id || '') })].concat(ListOf(c.surfaces).map(function (s) {
          return El('span', { className: 'badge', text: LabelOf(SURFACE_LABELS, s) });
        }));
      }),
      ProposalSection('Prompt', ListOf(p.prompts).filter(IsObject), function (x) { return [El('span', { text: x.title || x.file })]; }),
      ProposalSection('Kỹ năng', ListOf(p.skills).filter(IsObject), function (x) { return [El('span', { text: (x.name || '') + (x.description ? ' — ' + x.description : '') })]; }),
      ProposalSection('Phụ thuộc', deps, function (d) {
        return [El('code', { text: String(d.id || '') }), El('span', { className: 'badge dep-' + String(d.action).replace(/[^a-z]/g, ''), text: LabelOf(DEPENDENCY_ACTION_LABELS, d.action) })];
      }),
      ProposalSection('Cần', ListOf(p.needs), function (x) { return [El('span', { text: String(x) })]; }),
      ProposalSection('Quyền', ListOf(p.permissions), function (x) { return [El('code', { text: String(x) })]; })
    ])
  ]);
  Show(Hub.proposal, true);
  Invalidate('hub');
}

// Enables the plugin and every dependency that is not missing, one after
// the other (the core serialises them anyway), then reloads the catalogue.
function EnableAll(p) {
  var ids = [p.plugin].concat(ListOf(p.dependencies).filter(function (d) { return IsObject(d) && d.action !== 'missing' && d.id; })
      .map(function (d) { return d.id; }));
  var failed = [];
  var chain = Promise.resolve();
  ids.forEach(function (id) {
    chain = chain.then(function () {
      return Api('POST', '/api/plugins/' + encodeURIComponent(id) + '/enable').catch(function (failure) {
        failed.push(id + ': ' + failure.text);
      });
    });
  });
  return chain.then(function () {
    if (failed.length) Toast('Không bật được ' + failed.join('; '), 'error');
    else Toast('Đã bật ' + ids.join(', '), 'ok');
    return LoadCatalogue();
  }).then(function () { Invalidate('hub', 'composer'); });
}
