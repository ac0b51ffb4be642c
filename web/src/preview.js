// The preview column: the selected task's file by kind, a progress bar while
// it is active, its actions and an information list. The media element is
// rebuilt only when the task or file shown changes.

var previewState = { key: '', fileIndex: 0 };

function BuildPreview() {
  Ui.previewTitle = El('div', { className: 'preview-title', id: 'preview-title' });
  Ui.previewMedia = El('div', { className: 'preview-media', id: 'preview-media' });
  Ui.previewThumbs = El('div', { className: 'preview-thumbs' });
  Ui.progress = El('div', { className: 'progress', id: 'preview-progress', hidden: true });
  Ui.progressBar = El('div', { className: 'progress-bar' });
  Ui.progressText = El('div', { className: 'progress-text' });
  AppendChildren(Ui.progress, [El('div', { className: 'progress-track' }, [Ui.progressBar]), Ui.progressText]);
  Ui.previewError = El('div', { className: 'preview-error', hidden: true });
  Ui.previewActions = El('div', { className: 'preview-actions' });
  Ui.previewInfo = El('dl', { className: 'info' });
  Ui.previewEmpty = El('div', { className: 'empty-state' }, [Icon('image'), El('p', { text: 'Chọn một task để xem kết quả' })]);
  Ui.previewBody = El('div', { className: 'preview-body' }, [Ui.previewTitle, Ui.previewMedia, Ui.previewThumbs, Ui.progress,
    Ui.previewError, Ui.previewActions, Ui.previewInfo]);
  Fill(Ui.preview, [El('div', { className: 'col-head' }, [El('h2', { text: 'Xem trước' })]), Ui.previewEmpty, Ui.previewBody]);
}

function RenderPreview() {
  var task = TaskById(App.selectedTaskId);
  Show(Ui.previewEmpty, !task);
  Show(Ui.previewBody, !!task);
  if (!task) {
    previewState.key = '';
    Clear(Ui.previewMedia);
    return;
  }
  var files = task.files || [];
  if (previewState.fileIndex >= files.length) previewState.fileIndex = 0;
  var file = files[previewState.fileIndex] || null;
  var key = task.id + '|' + (file ? file.path : task.status) + '|' + files.length;
  if (key !== previewState.key) {
    previewState.key = key;
    Fill(Ui.previewMedia, file ? MediaFor(file) : PlaceholderMedia(task));
    Fill(Ui.previewThumbs, files.length > 1 ? files.map(function (f, i) {
      return El('button', { type: 'button', className: 'pthumb' + (i === previewState.fileIndex ? ' on' : ''), title: BaseName(f.path),
        onclick: function () { previewState.fileIndex = i; Invalidate('preview'); } },
        [FileKind(f) === 'image' ? El('img', { src: FileUrl(f.path), alt: '' }) : Icon(FileKind(f) === 'text' ? 'text' : FileKind(f))]);
    }) : []);
  }
  Ui.previewTitle.textContent = task.prompt;
  RenderProgress(task);
  var errorText = task.status === 'failed' || task.status === 'cancelled' ? ErrorText(task.error) : '';
  Ui.previewError.textContent = task.status === 'failed' ? errorText : '';
  Show(Ui.previewError, task.status === 'failed');
  Fill(Ui.previewActions, PreviewActions(task, file));
  Fill(Ui.previewInfo, InfoRows(task, file));
}

function MediaFor(file) {
  var url = FileUrl(file.path);
  switch (FileKind(file)) {
    case 'image': return El('img', { src: url, alt: BaseName(file.path) });
    case 'video': return El('video', { src: url, controls: true, autoplay: true, muted: true, loop: true, playsInline: true });
    case 'audio': return El('audio', { src: url, controls: true });
    case 'text': {
      var pre = El('pre', { className: 'text-file', text: 'Đang tải…' });
      window.fetch(url, { credentials: 'same-origin' }).then(function (r) { return r.ok ? r.text() : Promise.reject(r.status); })
          .then(function (text) { pre.textContent = text; }, function () { pre.textContent = 'Không đọc được file'; });
      return pre;
    }
    default: return El('div', { className: 'file-box' }, [Icon('file'), El('span', { text: BaseName(file.path) })]);
  }
}

// No file yet (or none at all): the tool's icon and the status.
function PlaceholderMedia(task) {
  return El('div', { className: 'file-box' }, [Icon(task.icon || 'spark'), El('span', { text: LabelOf(STATUS_LABELS, task.status) })]);
}

function RenderProgress(task) {
  var active = IsActiveStatus(task.status);
  Show(Ui.progress, active);
  if (!active) return;
  var indeterminate = task.status !== 'running' || !(task.pct >= 0);
  Ui.progress.classList.toggle('indeterminate', indeterminate);
  Ui.progressBar.style.width = indeterminate ? '' : Math.min(100, task.pct) + '%';
  var parts = [LabelOf(STAGE_LABELS, task.stage || task.status)];
  if (!indeterminate) parts.push(task.pct + '%');
  if (task.message) parts.push(task.message);
  Ui.progressText.textContent = parts.join(' · ');
}

function PreviewActions(task, file) {
  var out = [];
  if (file) {
    var url = FileUrl(file.path);
    out.push(El('a', { className: 'btn btn-ghost', href: url, target: '_blank', rel: 'noopener', title: 'Mở' }, [Icon('open'), El('span', { text: 'Mở' })]));
    out.push(El('a', { className: 'btn btn-ghost', href: url, download: BaseName(file.path), title: 'Tải về' }, [Icon('download'), El('span', { text: 'Tải về' })]));
    if (FileKind(file) === 'image') out.push(IconButton('reference', 'Dùng làm ảnh tham chiếu', { variant: 'ghost', onclick: function () { AddReferencePath(file.path); } }));
    out.push(IconButton('copy', 'Chép đường dẫn', { variant: 'ghost', onclick: function () { CopyText(file.path); } }));
  }
  if (IsActiveStatus(task.status)) out.push(IconButton('stop', 'Huỷ', { variant: 'danger', onclick: function () { StopTask(task); } }));
  if (task.status === 'held') {
    out.push(IconButton('play', 'Chạy', { variant: 'primary', onclick: function () { SubmitTask(task); } }));
    out.push(IconButton('trash', 'Bỏ', { variant: 'ghost', onclick: function () { RemoveTasks([task]); } }));
  }
  if (IsTerminalStatus(task.status)) out.push(IconButton('retry', 'Chạy lại', { variant: 'ghost', onclick: function () { SubmitTask(task); } }));
  out.push(IconButton('text', 'Đưa prompt về khung soạn', { variant: 'ghost', onclick: function () { PromptBack(task); } }));
  return out;
}

function CopyText(text) {
  var done = function () { Toast('Đã chép đường dẫn', 'ok'); };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, function () { Toast('Không chép được: ' + text, 'error'); });
  } else {
    Toast(text, 'info');
  }
}

function PromptBack(task) {
  if (App.tiles.some(function (t) { return t.cap === task.cap; })) SelectTool(task.cap);
  var plan = PlanForm((TileByCap(task.cap) || {}).schema);
  var text = plan.promptField && task.input && typeof task.input[plan.promptField] === 'string' ? task.input[plan.promptField] : task.prompt;
  InsertIntoEditor(text);
}

function InfoRows(task, file) {
  var rows = [];
  var add = function (label, value) { if (value !== '' && value !== undefined && value !== null) rows.push(El('dt', { text: label }), El('dd', { text: String(value) })); };
  var tile = TileByCap(task.cap);
  add('Công cụ', task.capTitle || task.cap);
  add('Plugin', tile ? tile.pluginName || tile.plugin : task.plugin);
  add('Trạng thái', LabelOf(STATUS_LABELS, task.status));
  add('Tạo lúc', DateTimeText(task.createdAt));
  if (task.finishedAt) add('Thời lượng', DurationText(Date.parse(task.finishedAt) - Date.parse(task.createdAt)));
  add('Job ID', task.jobId);
  var meta = IsObject(task.meta) ? task.meta : {};
  add('Tài khoản', meta.account || meta.accountName || '');
  if (file) {
    add('File', BaseName(file.path));
    if (file.bytes) add('Dung lượng', MegabytesText(file.bytes));
    if (file.width && file.height) add('Kích thước', file.width + '×' + file.height);
    if (file.durationSec) add('Độ dài', Number(file.durationSec).toFixed(1) + ' giây');
  }
  if (task.images && task.images.length) add('Ảnh tham chiếu', task.images.map(BaseName).join(', '));
  return rows;
}
