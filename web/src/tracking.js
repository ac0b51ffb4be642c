// How tasks follow their core jobs: which ones get a live event stream,
// how a job record changes a task, and what happens to tasks left behind by
// an earlier page.

var MAX_LIVE_STREAMS = 3;
var QUEUE_FILTERS = ['all', 'waiting', 'running', 'done', 'failed'];
var QUEUE_FILTER_LABELS = { all: 'Tất cả', waiting: 'Đang chờ', running: 'Đang chạy', done: 'Xong', failed: 'Lỗi' };

function CreatedTime(task) {
  var t = Date.parse(task.createdAt);
  return isFinite(t) ? t : 0;
}

// Tasks that have a job and are queued or running, running first, then
// oldest first: the first 3 are followed live, the others polled.
function PlanTracking(tasks, maxLive) {
  var limit = maxLive === undefined ? MAX_LIVE_STREAMS : maxLive;
  var active = tasks.filter(function (t) {
    return t.jobId && (t.status === 'queued' || t.status === 'running');
  });
  active.sort(function (a, b) {
    var ra = a.status === 'running' ? 0 : 1;
    var rb = b.status === 'running' ? 0 : 1;
    if (ra !== rb) return ra - rb;
    return CreatedTime(a) - CreatedTime(b);
  });
  return {
    live: active.slice(0, limit).map(function (t) { return t.id; }),
    polled: active.slice(limit).map(function (t) { return t.id; })
  };
}

function FileNames(files) {
  return (files || []).map(function (f) { return BaseName(f && f.path); }).join(', ');
}

// Applies a job record (and the progress record of an event) to a task.
// Returns what the page should tell: {changed, logs: [text], toast:
// {text, kind} or null}. A terminal task never changes again.
function ApplyJob(task, job, progress, nowIso) {
  var out = { changed: false, logs: [], toast: null };
  if (!job || typeof job !== 'object') return out;
  if (IsTerminalStatus(task.status) && task.jobId) return out;
  var before = JSON.stringify([task.status, task.stage, task.pct, task.message]);
  var oldStatus = task.status;
  var oldMessage = task.message;
  if (job.status) task.status = String(job.status);
  if (job.stage) task.stage = String(job.stage);
  if (typeof job.pct === 'number') task.pct = job.pct;
  if (progress && typeof progress === 'object') {
    if (progress.stage) task.stage = String(progress.stage);
    if (typeof progress.pct === 'number') task.pct = progress.pct;
    if (progress.message) task.message = String(progress.message);
    else if (job.message) task.message = String(job.message);
  } else if (job.message) {
    task.message = String(job.message);
  }
  if (task.status === 'done') {
    var result = job.result && typeof job.result === 'object' ? job.result : {};
    task.files = Array.isArray(result.files) ? result.files : [];
    task.meta = result.meta || null;
    task.pct = 100;
  }
  if (task.status === 'failed' || task.status === 'cancelled') task.error = job.error || task.error || null;
  if (IsTerminalStatus(task.status) && !task.finishedAt) task.finishedAt = nowIso;
  out.changed = before !== JSON.stringify([task.status, task.stage, task.pct, task.message]) ||
      oldStatus !== task.status;

  if (task.status !== oldStatus) {
    if (task.status === 'running') out.logs.push('Bắt đầu chạy ' + (task.capTitle || task.cap));
    if (task.status === 'done') {
      out.logs.push('✓ Xong — ' + task.files.length + ' file: ' + FileNames(task.files));
      out.toast = { text: 'Xong: ' + task.prompt, kind: 'ok' };
    }
    if (task.status === 'failed') {
      out.logs.push('✗ Lỗi: ' + ErrorText(task.error));
      out.toast = { text: ErrorText(task.error), kind: 'error' };
    }
    if (task.status === 'cancelled') {
      out.logs.push('Đã huỷ');
      out.toast = { text: 'Đã huỷ: ' + task.prompt, kind: 'info' };
    }
  } else if (task.message && task.message !== oldMessage && !IsTerminalStatus(task.status)) {
    out.logs.push(task.message);
  }
  return out;
}

// Marks a task failed by the page itself (refused submission, lost job).
function FailTask(task, error, nowIso) {
  task.status = 'failed';
  task.error = error;
  task.message = ErrorText(error);
  if (!task.finishedAt) task.finishedAt = nowIso;
}

var LOST_JOB_ERROR = { code: 404, message: 'job_not_found', data: { retryable: true, userMessage: 'Core không còn job này (đã khởi động lại?)' } };
var INTERRUPTED_ERROR = { code: 0, message: 'submit_interrupted', data: { retryable: true, userMessage: 'Gửi bị gián đoạn' } };

// At start: tasks left "submitting" become "queued" when they have a job and
// "failed" otherwise. Returns the tasks still active (to poll at once).
function RecoverTasks(tasks, nowIso) {
  tasks.forEach(function (t) {
    if (t.status !== 'submitting') return;
    if (t.jobId) t.status = 'queued';
    else FailTask(t, INTERRUPTED_ERROR, nowIso);
  });
  return tasks.filter(function (t) { return t.jobId && (t.status === 'queued' || t.status === 'running'); });
}

function MatchesFilter(task, filter) {
  switch (filter) {
    case 'waiting': return task.status === 'held' || task.status === 'submitting' || task.status === 'queued';
    case 'running': return task.status === 'running';
    case 'done': return task.status === 'done';
    case 'failed': return task.status === 'failed' || task.status === 'cancelled';
    default: return true;
  }
}

function MatchesSearch(task, search) {
  var q = String(search || '').trim().toLowerCase();
  if (!q) return true;
  return String(task.prompt || '').toLowerCase().indexOf(q) >= 0;
}

// The tasks a queue shows, newest first. Sources folded under a merge are
// left out (their merge card shows them).
function VisibleTasks(tasks, opts) {
  var out = [];
  for (var i = tasks.length - 1; i >= 0; i--) {
    var t = tasks[i];
    if (t.mergedParentId) continue;
    if (opts.projectId && opts.projectId !== 'all' && (t.projectId || 'default') !== opts.projectId) continue;
    if (!MatchesFilter(t, opts.filter)) continue;
    if (!MatchesSearch(t, opts.search)) continue;
    out.push(t);
  }
  return out;
}

// The saved queue: its last `max` items.
function QueueToSave(tasks, max) {
  return tasks.length > max ? tasks.slice(tasks.length - max) : tasks;
}
