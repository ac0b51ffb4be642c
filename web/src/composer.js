// The composer: tool tabs from the core's tiles, the not-ready banner,
// prompt chips, the header's model / aspect ratio / template pickers, the
// tool's form, the editor and the run / hold buttons.

var SCRIPT_TEMPLATES = [
  { name: 'Mỹ phẩm', text: 'Cảnh 1: Cận cảnh giọt serum trong suốt rơi xuống làn da căng mọng, ánh sáng buổi sáng dịu nhẹ.\n\n' +
      'Cảnh 2: Cô gái thoa serum lên má, mỉm cười trước gương trong phòng tắm tông trắng kem.\n\n' +
      'Cảnh 3: Chai serum đứng giữa cánh hoa hồng, dòng chữ "Rạng rỡ mỗi ngày" hiện lên.' },
  { name: 'Review công nghệ', text: 'Cảnh 1: Mở hộp chiếc điện thoại mới trên bàn gỗ, ánh đèn studio lướt qua mặt kính.\n\n' +
      'Cảnh 2: Bàn tay lướt màn hình, cận cảnh camera chụp đêm thành phố rực rỡ.\n\n' +
      'Cảnh 3: Điện thoại xoay chậm trên nền gradient, thông số nổi bật hiện bên cạnh.' },
  { name: 'Ẩm thực', text: 'Cảnh 1: Nồi nước dùng sôi lăn tăn, khói bốc lên trong căn bếp ấm cúng.\n\n' +
      'Cảnh 2: Đầu bếp chan nước dùng vào tô phở, rắc hành lá và rau thơm.\n\n' +
      'Cảnh 3: Thực khách nếm thử, gật đầu hài lòng; logo quán hiện ở góc màn hình.' },
  { name: 'Bất động sản', text: 'Cảnh 1: Flycam lướt qua khu căn hộ ven sông lúc hoàng hôn.\n\n' +
      'Cảnh 2: Phòng khách rộng, cửa kính lớn nhìn ra hồ bơi và cây xanh.\n\n' +
      'Cảnh 3: Gia đình trẻ dạo bộ trong công viên nội khu, dòng chữ "An cư trọn vẹn".' },
  { name: 'Thời trang', text: 'Cảnh 1: Người mẫu bước ra từ ánh đèn, tà áo lụa bay nhẹ theo gió.\n\n' +
      'Cảnh 2: Cận cảnh chất liệu vải và đường may tinh tế dưới ánh sáng tự nhiên.\n\n' +
      'Cảnh 3: Bộ sưu tập xếp hàng trên sàn diễn, tên thương hiệu hiện ở giữa khung hình.' }
];

function BuildComposer() {
  Ui.toolTabs = El('div', { className: 'tool-tabs', id: 'tool-tabs', attrs: { role: 'tablist', 'aria-label': 'Công cụ' } });
  Ui.toolSelect = El('select', { className: 'input tool-select', id: 'tool-select', attrs: { 'aria-label': 'Chọn công cụ' },
    onchange: function (e) { SelectTool(e.target.value); } });
  Ui.modelSelect = El('select', { className: 'input', id: 'model-select', attrs: { 'aria-label': 'Mô hình' },
    onchange: function (e) { App.ui.model = e.target.value; SaveUi(); } });
  Ui.ratioSelect = El('select', { className: 'input', id: 'ratio-select', attrs: { 'aria-label': 'Tỉ lệ khung hình' },
    onchange: function (e) { App.ui.ratio = e.target.value; SaveUi(); } },
    ASPECT_RATIOS.map(function (r) { return El('option', { value: r, text: r }); }));
  Ui.templateSelect = El('select', { className: 'input', id: 'template-select', attrs: { 'aria-label': 'Kịch bản mẫu' },
    onchange: function (e) { ApplyTemplate(e.target.value); e.target.value = ''; } },
    [El('option', { value: '', text: 'Kịch bản mẫu…' })].concat(SCRIPT_TEMPLATES.map(function (t, i) {
      return El('option', { value: String(i), text: t.name });
    })));
  Ui.modelWrap = El('label', { className: 'head-pick' }, [El('span', { text: 'Mô hình' }), Ui.modelSelect]);
  Ui.ratioWrap = El('label', { className: 'head-pick' }, [El('span', { text: 'Tỉ lệ' }), Ui.ratioSelect]);
  Ui.banner = El('div', { className: 'banner', id: 'tool-banner', hidden: true });
  Ui.toolInfo = El('div', { className: 'tool-info' });
  Ui.chips = El('div', { className: 'chips', id: 'chips' });
  Ui.form = El('div', { className: 'form', id: 'tool-form' });
  Ui.noTools = El('div', { className: 'empty-state', id: 'no-tools', hidden: true });
  Ui.runButton = IconButton('play', 'Chạy task', { variant: 'primary', attrs: { id: 'run-btn' }, onclick: function () { RunFromComposer(false); } });
  Ui.holdButton = IconButton('hold', 'Thêm, chưa chạy', { variant: 'ghost', attrs: { id: 'hold-btn' }, onclick: function () { RunFromComposer(true); } });
  Ui.uploadNote = El('span', { className: 'upload-note', hidden: true, text: 'Đợi ảnh tham chiếu tải lên xong' });
  Ui.editor = BuildEditor();
  Ui.composerBody = El('div', { className: 'composer-body' }, [
    Ui.banner, Ui.toolInfo, Ui.chips, Ui.editor, Ui.form,
    El('div', { className: 'composer-actions' }, [Ui.uploadNote, El('span', { className: 'hint', text: 'Ctrl/⌘ + Enter để chạy' }), Ui.holdButton, Ui.runButton])
  ]);
  Fill(Ui.composer, [
    El('div', { className: 'col-head composer-head' }, [
      El('h2', { text: 'Soạn task' }), Ui.toolSelect,
      El('div', { className: 'head-picks' }, [Ui.modelWrap, Ui.ratioWrap, Ui.templateSelect])
    ]),
    Ui.toolTabs, Ui.noTools, Ui.composerBody
  ]);
  WireImageDrop(Ui.composer);
  Ui.composer.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      RunFromComposer(false);
    }
  });
}

// Tiles as the core sent them become the composer's tools: sorted by order,
// merge tools left out, malformed entries skipped.
var lastTilesText = null;

function SetTiles(list) {
  // The periodic reload usually brings the same list: leave the composer
  // (and whatever the user is typing in it) alone then.
  var text = JSON.stringify(list);
  if (text === lastTilesText) return;
  lastTilesText = text;
  var tiles = (Array.isArray(list) ? list : []).filter(function (t) {
    return IsObject(t) && typeof t.cap === 'string' && t.cap;
  });
  tiles.forEach(function (t) {
    if (typeof t.schema === 'string') {
      try { t.schema = JSON.parse(t.schema); } catch (e) { t.schema = null; }
    }
    if (!IsObject(t.schema)) t.schema = null;
    if (!Array.isArray(t.chips)) t.chips = [];
    t.chips = t.chips.filter(function (c) { return IsObject(c) && typeof c.label === 'string'; });
  });
  var order = function (t) { return typeof t.order === 'number' && isFinite(t.order) ? t.order : 0; };
  tiles = tiles.map(function (t, i) { return { t: t, i: i }; })
      .sort(function (a, b) { return order(a.t) - order(b.t) || a.i - b.i; })
      .map(function (x) { return x.t; });
  App.allTiles = tiles;
  App.tiles = tiles.filter(function (t) { return !IsMergeTool(t); });
  App.tilesLoaded = true;
  if (!App.tiles.some(function (t) { return t.cap === App.ui.cap; }) && App.tiles.length) {
    App.ui.cap = App.tiles[0].cap;
    SaveUi();
  }
  Invalidate('composer', 'editor');
}

function SelectTool(cap) {
  EngineFollowsTool(TileByCap(cap));
  App.ui.cap = cap;
  App.ui.genre = '';
  SaveUi();
  Invalidate('composer');
}

function StateDot(state) {
  return El('span', { className: 'dot dot-' + (state === 'ready' ? 'ready' : state === 'needs_login' ? 'login' : 'down'),
    title: LabelOf(TILE_STATE_LABELS, state) });
}

function RenderComposer() {
  var tool = SelectedTool();
  Show(Ui.noTools, App.tilesLoaded && !tool);
  Show(Ui.composerBody, !!tool);
  Show(Ui.toolTabs, !!tool);
  Ui.toolSelect.disabled = !tool;
  if (!tool) {
    Fill(Ui.noTools, [Icon('spark'), El('p', { text: App.tilesLoaded ? 'Chưa có plugin nào' : 'Đang tải công cụ…' })]);
    Fill(Ui.toolTabs, []);
    Fill(Ui.toolSelect, []);
    return;
  }
  Fill(Ui.toolTabs, ToolTabsShown(tool).map(function (t) {
    var on = t.cap === tool.cap;
    return El('button', { type: 'button', className: 'tool-tab' + (on ? ' on' : ''), title: t.description || t.title,
      attrs: { role: 'tab', 'aria-selected': on ? 'true' : 'false', 'data-cap': t.cap }, onclick: function () { SelectTool(t.cap); } }, [
      Icon(ToolIcon(t)),
      El('span', { className: 'tab-text' }, [El('span', { className: 'tab-title', text: t.title || t.cap }), El('span', { className: 'tab-plugin', text: t.pluginName || t.plugin })]),
      StateDot(t.state)
    ]);
  }));
  Fill(Ui.toolSelect, App.tiles.map(function (t) {
    return El('option', { value: t.cap, text: (t.title || t.cap) + ' — ' + (t.pluginName || t.plugin), selected: t.cap === tool.cap });
  }));
  var plan = PlanForm(tool.schema);
  RenderBanner(tool);
  Fill(Ui.toolInfo, tool.description ? [El('p', { text: tool.description })] : []);
  RenderChips(tool);
  RenderHeaderPicks(tool, plan);
  RenderForm(Ui.form, tool, plan);
  Invalidate('composer-actions');
}

function RenderBanner(tool) {
  if (tool.state === 'ready') {
    Show(Ui.banner, false);
    return;
  }
  var reason = tool.reason || LabelOf(TILE_STATE_LABELS, tool.state);
  var action = null;
  if (tool.state === 'needs_login') {
    action = IconButton('login', tool.loginLabel || 'Đăng nhập', { variant: 'primary', onclick: function (e) { LoginPlugin(tool, e.currentTarget); } });
  } else if ((tool.state === 'plugin_down' || tool.state === 'disabled') && Extensions.openHub) {
    action = IconButton('store', 'Mở quản lý plugin', { variant: 'ghost', onclick: function () { Extensions.openHub('installed'); } });
  }
  Fill(Ui.banner, [Icon('alert'), El('span', { className: 'banner-text', text: reason }), action]);
  Ui.banner.className = 'banner banner-' + tool.state;
  Show(Ui.banner, true);
}

// The login button waits while the plugin's login window is open (the
// route answers when the login has ended), then reloads the tiles.
function LoginPlugin(tool, button) {
  button.disabled = true;
  var label = button.querySelector('span');
  if (label) label.textContent = 'Đang chờ đăng nhập…';
  Api('POST', '/api/plugins/' + encodeURIComponent(tool.plugin) + '/login').then(function () {
    Toast('Đã đăng nhập ' + (tool.pluginName || tool.plugin), 'ok');
  }, function (failure) {
    ReportFailure('Đăng nhập thất bại', failure);
  }).then(function () {
    LoadCatalogue();
  });
}

function RenderChips(tool) {
  var chips = tool.chips || [];
  if (!chips.length) {
    Fill(Ui.chips, []);
    Show(Ui.chips, false);
    return;
  }
  var groups = [];
  chips.forEach(function (c) { if (c.group && groups.indexOf(c.group) < 0) groups.push(c.group); });
  var genre = groups.indexOf(App.ui.genre) >= 0 ? App.ui.genre : '';
  var tabs = groups.length ? El('div', { className: 'chip-groups', attrs: { role: 'tablist' } },
      [''].concat(groups).map(function (g) {
        return El('button', { type: 'button', className: 'chip-group' + (g === genre ? ' on' : ''), text: g || 'Tất cả',
          onclick: function () { App.ui.genre = g; SaveUi(); Invalidate('composer'); } });
      })) : null;
  var shown = chips.filter(function (c) { return !genre || c.group === genre; });
  Fill(Ui.chips, [tabs, El('div', { className: 'chip-list' }, shown.map(function (c) {
    return El('button', { type: 'button', className: 'prompt-chip', text: c.label, title: String(c.prompt || ''),
      onclick: function () { InsertIntoEditor(String(c.prompt || c.label)); } });
  }))]);
  Show(Ui.chips, true);
}

function RenderHeaderPicks(tool, plan) {
  var models = plan.modelChoices;
  Show(Ui.modelWrap, !!models);
  if (models) {
    var prop = plan.props.model;
    var values = models.map(function (m) { return m.value; });
    if (values.indexOf(App.ui.model) < 0) App.ui.model = values.indexOf(prop.default) >= 0 ? prop.default : values[0];
    Fill(Ui.modelSelect, models.map(function (m) {
      return El('option', { value: String(m.value), text: m.label, selected: m.value === App.ui.model });
    }));
  }
  var video = tool.type === 'video';
  Show(Ui.ratioWrap, video);
  Ui.ratioSelect.value = App.ui.ratio;
}

function ApplyTemplate(index) {
  var t = SCRIPT_TEMPLATES[Number(index)];
  if (!t) return;
  if (App.ui.draft.trim() && !Confirm('Thay nội dung đang soạn bằng kịch bản mẫu "' + t.name + '"?')) return;
  SetDraft(t.text);
}

function RenderComposerActions() {
  var tool = SelectedTool();
  var count = 1;
  if (tool && PlanForm(tool.schema).promptField) count = Math.max(1, EditorParagraphs().length);
  var label = Ui.runButton.querySelector('span');
  label.textContent = count > 1 ? 'Chạy ' + count + ' task' : 'Chạy task';
  Show(Ui.uploadNote, App.uploads > 0);
}
