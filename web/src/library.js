// The library: every file of the current project's finished tasks, newest
// first, filtered by kind; a card opens its task in the Studio view.

var LIBRARY_KINDS = [['all', 'Tất cả'], ['image', 'Ảnh'], ['video', 'Video'], ['audio', 'Âm thanh']];

function LibraryFiles() {
  var out = [];
  var tasks = ProjectTasks();
  for (var i = tasks.length - 1; i >= 0; i--) {
    var t = tasks[i];
    if (t.status !== 'done' || !Array.isArray(t.files)) continue;
    t.files.forEach(function (f) { if (f && f.path) out.push({ task: t, file: f, kind: FileKind(f) }); });
  }
  return out;
}

function BuildLibrary() {
  Ui.libraryFilters = El('div', { className: 'filters', attrs: { role: 'tablist', 'aria-label': 'Lọc theo loại' } }, LIBRARY_KINDS.map(function (k) {
    return El('button', { type: 'button', className: 'filter', text: k[1], attrs: { 'data-kind': k[0] },
      onclick: function () { App.ui.libraryKind = k[0]; SaveUi(); Invalidate('library'); } });
  }));
  Ui.libraryGrid = El('div', { className: 'library-grid', id: 'library-grid' });
  Ui.libraryEmpty = El('div', { className: 'empty-state', text: 'Chưa có file nào' });
  Fill(Ui.libraryView, [El('div', { className: 'col-head' }, [El('h2', { text: 'Thư viện' }), Ui.libraryFilters]), Ui.libraryGrid, Ui.libraryEmpty]);
}

function RenderLibrary() {
  if (App.ui.view !== 'library') return;
  var kind = App.ui.libraryKind || 'all';
  Array.prototype.forEach.call(Ui.libraryFilters.children, function (b) { b.classList.toggle('on', b.getAttribute('data-kind') === kind); });
  var items = LibraryFiles().filter(function (it) { return kind === 'all' || it.kind === kind; });
  Fill(Ui.libraryGrid, items.map(function (it) {
    var url = FileUrl(it.file.path);
    var media = it.kind === 'image' ? El('img', { src: url, alt: '', loading: 'lazy' })
        : it.kind === 'video' ? El('video', { src: url, muted: true, preload: 'metadata' })
        : Icon(it.kind === 'audio' ? 'audio' : 'file');
    return El('button', { type: 'button', className: 'lib-card kind-' + it.kind, attrs: { 'data-task': it.task.id },
      title: it.task.prompt, onclick: function () { SelectTask(it.task.id); SetView('studio'); } }, [
      El('div', { className: 'lib-media' }, [media]),
      El('div', { className: 'lib-name', text: BaseName(it.file.path) }),
      El('div', { className: 'lib-prompt', text: it.task.prompt })
    ]);
  }));
  Show(Ui.libraryEmpty, items.length === 0);
}
