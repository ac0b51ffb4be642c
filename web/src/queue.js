// The queue column: the current project's tasks newest first, search,
// filters, check boxes and the run / stop / remove / retry / clear actions.
// Items are kept per task and redrawn only when what they show changed, so
// progress events on one task do not rebuild the list.

var THUMB_CACHE_MAX = 600;
var thumbCache = new Map();  // "kind|path" -> element, oldest first
var queueItems = new Map();  // task id -> {el, sig}

function BuildQueue() {
  Ui.queueSummary = El('span', { className: 'col-sub', id: 'queue-summary' });
  Ui.queueSearch = El('input', { type: 'search', className: 'input', id: 'queue-search', placeholder: 'Tìm theo nội dung…',
    attrs: { 'aria-label': 'Tìm task' }, oninput: function (e) { App.search = e.target.value; Invalidate('queue'); } });
  Ui.queueFilters = El('div', { className: 'filters', attrs: { role: 'tablist', 'aria-label': 'Lọc task' } }, QUEUE_FILTERS.map(function (f) {
    return El('button', { type: 'button', className: 'filter', text: QUEUE_FILTER_LABELS[f], attrs: { 'data-filter': f },
      onclick: function () { App.ui.filter = f; SaveUi(); Invalidate('queue'); } });
  }));
  Ui.selectAll = El('input', { type: 'checkbox', id: 'queue-select-all', attrs: { 'aria-label': 'Chọn tất cả' }, onchange: function (e) {
    App.checked = {};
    if (e.target.checked) QueueShown().forEach(function (t) { App.checked[t.id] = true; });
    Invalidate('queue');
  } });
  Ui.queueList = El('ol', { className: 'queue-list', id: 'queue-list' });
  Ui.queueEmpty = El('div', { className: 'empty-state small', text: 'Chưa có task nào' });
  Ui.queueDockCount = El('span', { className: 'dock-count', id: 'queue-dock-count', text: '0' });
  var actions = El('div', { className: 'queue-actions' }, [
    El('label', { className: 'check select-all' }, [Ui.selectAll, El('span', { text: 'Tất cả' })]),
    IconButton('play', '', { title: 'Chạy', attrs: { 'data-action': 'run' }, onclick: RunChecked }),
    IconButton('stop', '', { title: 'Dừng', attrs: { 'data-action': 'stop' }, onclick: StopTasks }),
    IconButton('retry', '', { title: 'Chạy lại task lỗi / đã huỷ', attrs: { 'data-action': 'retry' }, onclick: RetryTasks }),
    IconButton('trash', '', { title: 'Xoá khỏi hàng đợi', attrs: { 'data-action': 'remove' }, onclick: RemoveChecked }),
    IconButton('broom', '', { title: 'Dọn task đã xong', attrs: { 'data-action': 'clear' }, onclick: ClearFinished }),
    IconButton('merge', '', { title: 'Ghép video', attrs: { 'data-action': 'merge' }, onclick: MergeVideos })
  ]);
  Fill(Ui.queue, [
    El('div', { className: 'queue-dock' }, [
      IconButton('chevronRight', '', { title: 'Mở hàng đợi', onclick: ToggleQueue }), Ui.queueDockCount
    ]),
    El('div', { className: 'queue-main' }, [
      El('div', { className: 'col-head' }, [
        El('h2', { text: 'Hàng đợi' }), Ui.queueSummary,
        IconButton('chevronLeft', '', { title: 'Thu gọn hàng đợi', className: 'queue-collapse', onclick: ToggleQueue })
      ]),
      El('div', { className: 'queue-tools' }, [Ui.queueSearch, Ui.queueFilters, actions]),
      Ui.queueList, Ui.queueEmpty
    ])
  ]);
}

function ToggleQueue() {
  App.ui.queueCollapsed = !App.ui.queueCollapsed;
  SaveUi();
  ApplyChromeClasses();
}

function ProjectTasks() {
  var project = CurrentProjectId();
  return App.tasks.filter(function (t) { return project === 'all' || (t.projectId || 'default') === project; });
}

function QueueShown() {
  return VisibleTasks(App.tasks, { projectId: CurrentProjectId(), filter: App.ui.filter, search: App.search });
}

function CheckedTasks() {
  return App.tasks.filter(function (t) { return App.checked[t.id]; });
}

function RenderQueue() {
  var shown = QueueShown();
  var mine = ProjectTasks();
  var done = mine.filter(function (t) { return t.status === 'done'; }).length;
  var failed = mine.filter(function (t) { return t.status === 'failed' || t.status === 'cancelled'; }).length;
  Ui.queueSummary.textContent = done + ' xong · ' + failed + ' lỗi';
  Ui.queueDockCount.textContent = String(mine.length);
  Array.prototype.forEach.call(Ui.queueFilters.children, function (b) {
    var on = b.getAttribute('data-filter') === App.ui.filter;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  });
  Ui.selectAll.checked = shown.length > 0 && shown.every(function (t) { return App.checked[t.id]; });
  var now = Date.now();
  var keep = {};
  shown.forEach(function (task, i) {
    keep[task.id] = true;
    var item = queueItems.get(task.id);
    if (!item) {
      item = CreateQueueItem(task.id);
      queueItems.set(task.id, item);
    }
    var sig = QueueItemSig(task, now);
    if (item.sig !== sig) {
      UpdateQueueItem(item, task, now);
      item.sig = sig;
    }
    if (Ui.queueList.children[i] !== item.el) Ui.queueList.insertBefore(item.el, Ui.queueList.children[i] || null);
  });
  queueItems.forEach(function (item, id) {
    if (keep[id]) return;
    item.el.remove();
    queueItems.delete(id);
  });
  Show(Ui.queueEmpty, shown.length === 0);
  Show(Ui.queueList, shown.length > 0);
}

function Thumb(task) {
  var file = task.files && task.files[0];
  if (file && file.path) return CachedThumb(FileKind(file), file.path, false);
  if (task.images && task.images[0]) return CachedThumb('image', task.images[0], true);
  return null;
}

// One element per (kind, path), reused while it stays in the cache, so a
// redrawn item does not reload its media.
function CachedThumb(kind, path, dim) {
  var key = kind + '|' + path + (dim ? '|dim' : '');
  var el = thumbCache.get(key);
  if (el) {
    thumbCache.delete(key);
  } else if (kind === 'image') {
    el = El('img', { src: FileUrl(path), alt: '', loading: 'lazy', className: dim ? 'dim' : '' });
  } else if (kind === 'video') {
    el = El('video', { src: FileUrl(path), muted: true, preload: 'metadata', className: dim ? 'dim' : '' });
  } else {
    return null;
  }
  thumbCache.set(key, el);
  while (thumbCache.size > THUMB_CACHE_MAX) thumbCache.delete(thumbCache.keys().next().value);
  // Tasks sharing a reference image each need their own element.
  return el.parentNode ? el.cloneNode(false) : el;
}

function QueueItemSig(task, now) {
  return [task.status, task.stage, task.pct, task.prompt, task.capTitle, task.files && task.files.length,
    task.images && task.images[0], !!App.checked[task.id], App.selectedTaskId === task.id,
    IsActiveStatus(task.status) ? '' : TimeAgo(task.finishedAt || task.createdAt, now), MergeSig(task)].join('\u0001');
}

// An item's elements are made once and then updated in place: a check box
// being clicked while progress arrives stays the same element.
function CreateQueueItem(id) {
  var item = {
    sig: '',
    thumbKey: null,
    check: El('input', { type: 'checkbox', className: 'qcheck', attrs: { 'aria-label': 'Chọn task' },
      onclick: function (e) { e.stopPropagation(); },
      onchange: function (e) {
        if (e.target.checked) App.checked[id] = true;
        else delete App.checked[id];
        Invalidate('queue');
      } }),
    thumb: El('div', { className: 'qthumb' }),
    title: El('div', { className: 'qtitle' }),
    badge: El('span', { className: 'badge' }),
    tool: El('span', { className: 'qtool' }),
    time: El('span', { className: 'qtime' }),
    merge: El('div', { className: 'qmerge', hidden: true })
  };
  item.el = El('li', { className: 'qitem', attrs: { 'data-task': id }, onclick: function () { SelectTask(id); } }, [
    item.check, item.thumb,
    El('div', { className: 'qbody' }, [item.title, El('div', { className: 'qmeta' }, [item.badge, item.tool, item.time])]),
    item.merge
  ]);
  return item;
}

function UpdateQueueItem(item, task, now) {
  item.el.className = 'qitem status-' + task.status + (App.selectedTaskId === task.id ? ' selected' : '') + (task.isMergeGroup ? ' qitem-merge' : '');
  RenderMergeCard(item.merge, task);
  item.check.checked = !!App.checked[task.id];
  var file = task.files && task.files[0];
  var thumbKey = file && file.path ? 'f|' + file.path : task.images && task.images[0] ? 'r|' + task.images[0] : 'i|' + task.icon;
  if (thumbKey !== item.thumbKey) {
    item.thumbKey = thumbKey;
    Fill(item.thumb, Thumb(task) || Icon(task.icon || 'spark'));
  }
  item.title.textContent = task.prompt;
  item.title.title = task.prompt;
  item.badge.className = 'badge badge-' + task.status;
  item.badge.textContent = LabelOf(STATUS_LABELS, task.status);
  item.tool.textContent = task.capTitle || task.cap;
  item.time.textContent = task.status === 'running'
      ? (task.pct >= 0 ? task.pct + '% · ' : '') + LabelOf(STAGE_LABELS, task.stage)
      : TimeAgo(task.finishedAt || task.createdAt, now);
}

function SelectTask(id) {
  App.selectedTaskId = id;
  Invalidate('queue', 'preview');
}

// --- actions ---

function RunChecked() {
  var checked = CheckedTasks().filter(function (t) { return !IsActiveStatus(t.status) && t.status !== 'done'; });
  var list = checked.length ? checked : ProjectTasks().filter(function (t) { return t.status === 'held'; });
  if (!list.length) {
    Toast('Không có task nào để chạy', 'info');
    return;
  }
  list.forEach(SubmitTask);
}

// The checked tasks, or else all of the project's, that `fits` accepts.
function CheckedOrAll(fits) {
  var checked = CheckedTasks();
  return { all: !checked.length, list: (checked.length ? checked : ProjectTasks()).filter(fits) };
}

function StopTasks() {
  var pick = CheckedOrAll(function (t) { return t.status === 'held' || IsActiveStatus(t.status); });
  var list = pick.list;
  if (!list.length) {
    Toast('Không có task nào đang chạy', 'info');
    return;
  }
  if (pick.all && !Confirm('Dừng tất cả ' + list.length + ' task đang chạy và đang chờ?')) return;
  list.forEach(StopTask);
}

// Held tasks are cancelled here; the others are cancelled in the core and
// end when their job does.
function StopTask(task) {
  if (task.status === 'held' || !task.jobId) {
    if (task.status === 'held') {
      task.status = 'cancelled';
      task.finishedAt = NowIso();
      LogLine('Đã huỷ');
      TasksChanged();
    }
    return Promise.resolve();
  }
  return Api('POST', '/api/jobs/' + encodeURIComponent(task.jobId) + '/cancel').then(function () {
    LogLine('Đã yêu cầu huỷ: ' + task.prompt);
  }, function (failure) {
    ReportFailure('Không huỷ được task', failure);
  });
}

function RetryTasks() {
  var list = CheckedOrAll(function (t) { return t.status === 'failed' || t.status === 'cancelled'; }).list;
  if (!list.length) {
    Toast('Không có task lỗi hoặc đã huỷ', 'info');
    return;
  }
  list.forEach(SubmitTask);
}

function RemoveChecked() {
  var list = CheckedTasks();
  if (!list.length) {
    Toast('Chưa chọn task nào', 'info');
    return;
  }
  if (!Confirm('Xoá ' + list.length + ' task khỏi hàng đợi? File kết quả vẫn còn trên ổ đĩa.')) return;
  RemoveTasks(list);
}

function RemoveTasks(list) {
  var ids = {};
  list.forEach(function (t) {
    ids[t.id] = true;
    if (IsActiveStatus(t.status)) StopTask(t);
    CloseStream(t.id);
    delete App.checked[t.id];
  });
  App.tasks = App.tasks.filter(function (t) { return !ids[t.id]; });
  // Sources of a removed merge come back into the list.
  App.tasks.forEach(function (t) { if (t.mergedParentId && ids[t.mergedParentId]) delete t.mergedParentId; });
  if (ids[App.selectedTaskId]) App.selectedTaskId = '';
  TasksChanged();
  RunTracker();
}

function ClearFinished() {
  var list = ProjectTasks().filter(function (t) { return IsTerminalStatus(t.status); });
  if (!list.length) {
    Toast('Không có task nào đã xong', 'info');
    return;
  }
  if (!Confirm('Dọn ' + list.length + ' task đã kết thúc khỏi hàng đợi? File vẫn còn trên ổ đĩa nhưng không hiện trong Thư viện nữa.')) return;
  RemoveTasks(list);
}
