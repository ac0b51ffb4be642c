// Following the jobs of active tasks: live event streams for at most 3 of
// them (the browser limits connections per host and the page keeps room for
// its other requests), a poll every 3 s for the others.

var POLL_MS = 3000;
var STREAM_REOPEN_MS = 1500;
var STREAM_EVENT_TYPES = ['progress', 'done', 'failed', 'cancelled'];
var streams = {};   // task id -> {source, jobId}
var pollTimer = 0;

function RunTracker() {
  var plan = PlanTracking(App.tasks);
  Object.keys(streams).forEach(function (id) {
    if (plan.live.indexOf(id) < 0) CloseStream(id);
  });
  plan.live.forEach(function (id) {
    if (!streams[id]) OpenStream(TaskById(id));
  });
  SchedulePoll();
}

function ActiveWithJob(task) {
  return !!task.jobId && (task.status === 'queued' || task.status === 'running');
}

function SchedulePoll() {
  if (pollTimer || !App.tasks.some(ActiveWithJob)) return;
  pollTimer = window.setTimeout(PollNow, POLL_MS);
}

function PollNow() {
  pollTimer = 0;
  var targets = App.tasks.filter(function (t) { return ActiveWithJob(t) && !streams[t.id]; });
  Promise.all(targets.map(PollTask)).then(RunTracker);
}

// Reads one task's job. A 404 means the core no longer knows the job.
function PollTask(task) {
  var jobId = task.jobId;
  return Api('GET', '/api/jobs/' + encodeURIComponent(jobId)).then(function (job) {
    CoreReached(true);
    if (task.jobId === jobId) ApplyAndReport(task, job, null);
  }, function (failure) {
    CoreReached(failure.status !== 0);
    if (failure.status !== 404 || task.jobId !== jobId || !ActiveWithJob(task)) return;
    FailTask(task, LOST_JOB_ERROR, NowIso());
    LogLine('✗ Lỗi: ' + ErrorText(LOST_JOB_ERROR), 'error');
    Toast(ErrorText(LOST_JOB_ERROR), 'error', true);
    TasksChanged();
  });
}

function OpenStream(task) {
  if (!task) return;
  var entry = { jobId: task.jobId, source: new window.EventSource('/api/jobs/' + encodeURIComponent(task.jobId) + '/events') };
  streams[task.id] = entry;
  STREAM_EVENT_TYPES.forEach(function (type) {
    entry.source.addEventListener(type, function (e) { OnStreamEvent(task, entry, e); });
  });
  entry.source.onerror = function () {
    if (streams[task.id] !== entry) return;
    // The stream broke (core gone, job unknown, network): read the job once
    // so that nothing is missed, and let the tracker reopen it shortly.
    CloseStream(task.id);
    PollTask(task);
    window.setTimeout(RunTracker, STREAM_REOPEN_MS);
  };
}

function OnStreamEvent(task, entry, e) {
  if (streams[task.id] !== entry || task.jobId !== entry.jobId) return;
  var ev;
  try { ev = JSON.parse(e.data); } catch (err) { return; }
  if (!IsObject(ev) || !IsObject(ev.job)) return;
  CoreReached(true);
  ApplyAndReport(task, ev.job, IsObject(ev.progress) ? ev.progress : null);
  SaveQueueSoon();
  if (IsTerminalStatus(task.status)) {
    CloseStream(task.id);
    RunTracker();
  }
}

function CloseStream(id) {
  var entry = streams[id];
  if (!entry) return;
  delete streams[id];
  entry.source.close();
}

// Tells the user once when the core stops answering and when it is back.
function CoreReached(ok) {
  if (ok === App.coreReachable) return;
  App.coreReachable = ok;
  if (ok) Toast('Đã kết nối lại Kavo Media Core', 'ok');
  else Toast(NETWORK_ERROR_TEXT, 'error');
  Invalidate('chrome');
}
