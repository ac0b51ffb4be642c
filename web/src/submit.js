// Turning the composer's content into tasks, and submitting tasks to the core.

var submitting = false;

function RunFromComposer(hold) {
  if (submitting) return;
  var tool = SelectedTool();
  if (!tool) {
    Toast('Chưa có plugin nào', 'error');
    return;
  }
  submitting = true;
  var wait = App.uploads > 0;
  if (wait) Toast('Đợi ảnh tham chiếu tải lên xong', 'info');
  WaitForUploads().then(function () {
    submitting = false;
    AddTasksFromComposer(tool, hold);
  });
}

function AddTasksFromComposer(tool, hold) {
  var plan = PlanForm(tool.schema);
  var formInput = FormInput(plan, FormValues(tool.cap));
  if (plan.modelChoices && IsEmptyValue(formInput.model) && App.ui.model !== undefined) formInput.model = App.ui.model;
  if (tool.type === 'video' && IsEmptyValue(formInput.ratio)) formInput.ratio = App.ui.ratio;
  var refs = App.refs.filter(function (r) { return r.path; }).map(function (r) { return { path: r.path, tag: r.tag }; });
  var specs = BuildTaskSpecs({
    plan: plan, formInput: formInput, paragraphs: EditorParagraphs(), refs: refs, mode: App.ui.refMode, title: tool.title
  });
  for (var i = 0; i < specs.length; i++) {
    var missing = MissingRequired(plan, specs[i].input);
    if (missing.length) {
      Toast('Thiếu tham số: ' + missing.join(', '), 'error');
      return;
    }
  }
  var now = NowIso();
  var tasks = specs.map(function (spec) {
    return {
      id: RandomId('t_'), jobId: '', cap: tool.cap, capTitle: tool.title || tool.cap, type: tool.type || '',
      icon: ToolIcon(tool), plugin: tool.plugin, prompt: spec.prompt || tool.title || tool.cap, input: spec.input,
      images: spec.images, status: 'held', stage: '', pct: 0, message: '', files: [], error: null, meta: null,
      createdAt: now, finishedAt: '', projectId: TaskProjectId()
    };
  });
  Array.prototype.push.apply(App.tasks, tasks);
  App.selectedTaskId = tasks[tasks.length - 1].id;
  LogLine((hold ? 'Đã thêm ' : 'Đã thêm và chạy ') + tasks.length + ' task (' + (tool.title || tool.cap) + ')');
  TasksChanged();
  if (!hold) tasks.forEach(SubmitTask);
}

// Posts one task to the core. A refusal fails the task with the core's
// error (kept for display and retry); a login refusal reloads the tiles.
function SubmitTask(task) {
  task.status = 'submitting';
  task.message = 'Đang gửi tới Core…';
  task.error = null;
  task.finishedAt = '';
  task.files = [];
  task.pct = 0;
  task.stage = '';
  TasksChanged();
  return Api('POST', '/api/jobs', { cap: task.cap, input: task.input }).then(function (res) {
    if (!res || typeof res.jobId !== 'string' || !res.jobId) {
      throw { status: 0, error: null, text: 'Core không trả về mã job' };
    }
    task.jobId = res.jobId;
    task.status = 'queued';
    ApplyAndReport(task, res.job, null);
    TasksChanged();
    RunTracker();
  }).catch(function (failure) {
    var error = failure && failure.error ? failure.error : { message: 'submit_failed', data: { userMessage: failure && failure.text ? failure.text : NETWORK_ERROR_TEXT } };
    FailTask(task, error, NowIso());
    Toast('Không gửi được task: ' + ErrorText(error), 'error');
    TasksChanged();
    if (error.data && error.data.reason === 'login_required') LoadCatalogue();
  });
}

// Applies a job to its task and tells the user what changed.
function ApplyAndReport(task, job, progress) {
  var result = ApplyJob(task, job, progress, NowIso());
  result.logs.forEach(function (line) { LogLine(line, task.status === 'failed' ? 'error' : task.status === 'done' ? 'ok' : 'info'); });
  if (result.toast) Toast(result.toast.text, result.toast.kind, result.toast.kind !== 'error');
  if (result.changed) TasksChanged();
  return result;
}
