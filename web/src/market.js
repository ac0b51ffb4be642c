// The plugin store: the remote catalogue as cards, each installing (or
// updating) its plugin through the core.

var Market = { loading: false, list: null, error: '', installing: '' };

// "Cài đặt" when not installed, "Cập nhật (v" + version + ")" when the
// installed version differs, "Đã cài đặt" (disabled) when it is the same.
function StoreButtonState(entry, installed) {
  if (!installed) return { text: 'Cài đặt', disabled: false };
  if (String(installed.version) === String(entry.version)) return { text: 'Đã cài đặt', disabled: true };
  return { text: 'Cập nhật (v' + entry.version + ')', disabled: false };
}

function LoadStore() {
  if (Market.loading) return;
  Market.loading = true;
  Invalidate('hub');
  Api('GET', '/api/registry').then(function (res) {
    Market.list = res && Array.isArray(res.plugins) ? res.plugins.filter(function (p) { return IsObject(p) && typeof p.id === 'string'; }) : [];
    Market.error = '';
  }, function (failure) {
    Market.list = null;
    Market.error = failure.text;
  }).then(function () {
    Market.loading = false;
    Invalidate('hub');
  });
}

function RenderStore() {
  if (Market.error) {
    Fill(Hub.store, El('div', { className: 'empty-state small hub-error' }, [Icon('alert'), El('p', { text: Market.error })]));
    return;
  }
  if (!Market.list) {
    Fill(Hub.store, El('div', { className: 'empty-state small', text: 'Đang tải kho plugin…' }));
    return;
  }
  if (!Market.list.length) {
    Fill(Hub.store, El('div', { className: 'empty-state small', text: 'Kho plugin đang trống' }));
    return;
  }
  Fill(Hub.store, El('div', { className: 'store-grid' }, Market.list.map(function (entry) {
    var state = StoreButtonState(entry, PluginById(entry.id));
    var busy = Market.installing === entry.id;
    return El('div', { className: 'store-card', attrs: { 'data-plugin': entry.id } }, [
      El('div', { className: 'store-head' }, [
        El('span', { className: 'store-icon' }, [Icon(IconName(entry.icon) || 'store')]),
        El('div', null, [El('strong', { text: entry.name || entry.id }), El('div', { className: 'hub-id', text: 'v' + (entry.version || '?') + (entry.author ? ' · ' + entry.author : '') })]),
        entry.official ? El('span', { className: 'badge badge-done', text: 'Chính thức' }) : null
      ]),
      entry.description ? El('p', { className: 'hub-desc', text: entry.description }) : null,
      IconButton(state.disabled ? 'check' : 'download', busy ? 'Đang cài…' : state.text, { variant: state.disabled ? '' : 'primary',
        className: 'store-install', disabled: state.disabled || !!Market.installing, onclick: function () { InstallFromStore(entry); } })
    ]);
  })));
}

function InstallFromStore(entry) {
  Market.installing = entry.id;
  Invalidate('hub');
  Api('POST', '/api/registry/install', { id: entry.id }).then(function (proposal) {
    Toast('Đã cài ' + (entry.name || entry.id) + ' v' + entry.version, 'ok');
    ShowProposal(proposal);
  }, function (failure) {
    ReportFailure('Không cài được ' + (entry.name || entry.id), failure);
  }).then(function () {
    Market.installing = '';
    return LoadCatalogue();
  }).then(LoadStore);
}
