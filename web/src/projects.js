// Projects: groups of tasks that exist only in this browser. Every task
// belongs to one; the built-in "default" project cannot be deleted, and
// deleting another moves its tasks there. The switcher also offers all
// projects at once ("all").

var ALL_PROJECTS = 'all';
var ALL_PROJECTS_LABEL = 'Tất cả dự án';

// The project a new task joins: the current one, or the default project
// while all projects are shown.
function TaskProjectId() {
  var cur = CurrentProjectId();
  return cur === ALL_PROJECTS ? DEFAULT_PROJECT.id : cur;
}

// Pure steps over the stored {current, list} and the task list.
function NormalizeProjects(stored, nowIso) {
  var list = IsObject(stored) && Array.isArray(stored.list)
      ? stored.list.filter(function (p) { return IsObject(p) && typeof p.id === 'string' && p.id; }) : [];
  list.forEach(function (p) { p.name = typeof p.name === 'string' && p.name.trim() ? p.name : p.id; });
  if (!list.some(function (p) { return p.id === DEFAULT_PROJECT.id; })) {
    list.unshift({ id: DEFAULT_PROJECT.id, name: DEFAULT_PROJECT.name, createdAt: nowIso });
  }
  var current = IsObject(stored) ? stored.current : '';
  if (current !== ALL_PROJECTS && !list.some(function (p) { return p.id === current; })) current = DEFAULT_PROJECT.id;
  return { current: current, list: list };
}

function AddProject(projects, name, id, nowIso) {
  var project = { id: id, name: String(name).trim(), createdAt: nowIso };
  projects.list.push(project);
  projects.current = id;
  return project;
}

function RenameProject(projects, id, name) {
  var text = String(name || '').trim();
  if (!text) return false;
  var p = projects.list.filter(function (x) { return x.id === id; })[0];
  if (!p) return false;
  p.name = text;
  return true;
}

// Removes a project (never the default one) and moves its tasks to the
// default project; returns how many tasks moved, or -1 when refused.
function DeleteProject(projects, tasks, id) {
  if (id === DEFAULT_PROJECT.id || !projects.list.some(function (p) { return p.id === id; })) return -1;
  projects.list = projects.list.filter(function (p) { return p.id !== id; });
  var moved = 0;
  tasks.forEach(function (t) {
    if (t.projectId === id) {
      t.projectId = DEFAULT_PROJECT.id;
      moved++;
    }
  });
  if (projects.current === id) projects.current = DEFAULT_PROJECT.id;
  return moved;
}

function ProjectTaskCount(tasks, id) {
  return tasks.filter(function (t) { return (t.projectId || DEFAULT_PROJECT.id) === id && !t.mergedParentId; }).length;
}

// --- the switcher and the manage dialog ---

function SaveProjects() {
  WriteStored(STORE_KEYS.projects, App.projects);
}

function ProjectsChanged() {
  SaveProjects();
  App.checked = {};
  Invalidate('projects', 'queue', 'library', 'chrome', 'preview');
}

function BuildProjects() {
  Ui.projectSelect = El('select', { className: 'input project-select', id: 'project-select', attrs: { 'aria-label': 'Dự án' },
    onchange: function (e) { App.projects.current = e.target.value; ProjectsChanged(); } });
  AppendChildren(Ui.projectSlot, [
    Icon('folder', 'slot-icon'), Ui.projectSelect,
    IconButton('settings', '', { title: 'Quản lý dự án', variant: 'ghost', attrs: { id: 'project-manage' }, onclick: OpenProjectManager })
  ]);
  RegisterRenderer('projects', RenderProjects);
  Invalidate('projects');
}

function RenderProjects() {
  var cur = CurrentProjectId();
  Fill(Ui.projectSelect, App.projects.list.map(function (p) {
    return El('option', { value: p.id, text: p.name, selected: p.id === cur });
  }).concat([El('option', { value: ALL_PROJECTS, text: ALL_PROJECTS_LABEL, selected: cur === ALL_PROJECTS })]));
  // The whole name, for when the switcher cuts it short.
  var shown = Ui.projectSelect.selectedOptions[0];
  Ui.projectSelect.title = shown ? shown.textContent : '';
  if (Ui.projectDialog && Ui.projectDialog.isOpen()) RenderProjectManager();
}

function OpenProjectManager() {
  Ui.projectList = El('ul', { className: 'project-list', id: 'project-list' });
  var name = El('input', { type: 'text', className: 'input', id: 'project-new', placeholder: 'Tên dự án mới', attrs: { 'aria-label': 'Tên dự án mới' } });
  var create = function () {
    if (!name.value.trim()) {
      name.focus();
      return;
    }
    AddProject(App.projects, name.value, RandomId('prj_'), NowIso());
    Toast('Đã tạo dự án ' + name.value.trim(), 'ok');
    name.value = '';
    ProjectsChanged();
  };
  name.addEventListener('keydown', function (e) { if (e.key === 'Enter' && !e.isComposing) create(); });
  Ui.projectDialog = OpenDialog({ title: 'Quản lý dự án', className: 'dlg-small dlg-projects', body: [
    Ui.projectList,
    El('div', { className: 'project-new' }, [name, IconButton('plus', 'Tạo dự án', { variant: 'primary', attrs: { id: 'project-create' }, onclick: create })])
  ] });
  RenderProjectManager();
}

function RenderProjectManager() {
  Fill(Ui.projectList, App.projects.list.map(function (p) {
    var input = El('input', { type: 'text', className: 'input', value: p.name, attrs: { 'aria-label': 'Tên dự án' } });
    input.addEventListener('change', function () {
      if (RenameProject(App.projects, p.id, input.value)) ProjectsChanged();
      else input.value = p.name;
    });
    var count = ProjectTaskCount(App.tasks, p.id);
    return El('li', { className: 'project-row' + (p.id === CurrentProjectId() ? ' current' : ''), attrs: { 'data-project': p.id } }, [
      input,
      El('span', { className: 'project-count', text: count + ' task' }),
      p.id === DEFAULT_PROJECT.id ? El('span', { className: 'project-lock', title: 'Dự án mặc định không xoá được' }, [Icon('lock')])
        : IconButton('trash', '', { title: 'Xoá dự án', variant: 'ghost', className: 'project-delete', onclick: function () {
          if (!Confirm('Xoá dự án "' + p.name + '"? ' + count + ' task sẽ chuyển về ' + DEFAULT_PROJECT.name + '.')) return;
          DeleteProject(App.projects, App.tasks, p.id);
          TasksChanged();
          ProjectsChanged();
        } })
    ]);
  }));
}
