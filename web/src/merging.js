// Merging finished videos into one through the first merge tool, and the
// merge card of the queue: its sources folded under it, a progress line by
// finished sources, and run again / ungroup / delete with its clips.

var MERGE_MIN_TEXT = 'Cần ít nhất 2 video đã xong để ghép';
var openMerges = {};  // merge task id -> sources shown

function MergeTool() {
  return App.allTiles.filter(IsMergeTool)[0] || null;
}

function MergeVideos() {
  var tool = MergeTool();
  if (!tool) {
    Toast('Chưa có plugin nào ghép được video', 'error');
    return;
  }
  if (tool.state !== 'ready' && tool.state !== 'needs_login') {
    Toast((tool.title || tool.cap) + ': ' + (tool.reason || LabelOf(TILE_STATE_LABELS, tool.state)), 'error');
    return;
  }
  var pick = PickMergeSources(App.tasks, App.checked, CurrentProjectId());
  if (pick.videos.length < 2) {
    Toast(MERGE_MIN_TEXT, 'error');
    return;
  }
  var input = {};
  input[MergeField(tool)] = pick.videos;
  var merge = {
    id: RandomId('t_'), jobId: '', cap: tool.cap, capTitle: tool.title || tool.cap, type: tool.type || 'video', icon: 'merge',
    plugin: tool.plugin, prompt: MergeTitle(pick.sources.map(function (t) { return t.prompt; })), input: input, images: [],
    status: 'held', stage: '', pct: 0, message: '', files: [], error: null, meta: null, createdAt: NowIso(), finishedAt: '',
    projectId: TaskProjectId(), isMergeGroup: true, childIds: pick.sources.map(function (t) { return t.id; })
  };
  pick.sources.forEach(function (t) {
    t.mergedParentId = merge.id;
    delete App.checked[t.id];
  });
  App.tasks.push(merge);
  App.selectedTaskId = merge.id;
  LogLine('Ghép ' + pick.videos.length + ' video: ' + merge.prompt);
  TasksChanged();
  SubmitTask(merge);
}

function MergeChildren(merge) {
  return (merge.childIds || []).map(TaskById).filter(Boolean);
}

function MergeSig(task) {
  if (!task.isMergeGroup) return '';
  return [!!openMerges[task.id]].concat(MergeChildren(task).map(function (c) { return c.id + ':' + c.status + ':' + c.prompt; })).join(',');
}

function Ungroup(merge) {
  MergeChildren(merge).forEach(function (c) { delete c.mergedParentId; });
  merge.childIds = [];
  TasksChanged();
}

function DeleteMergeWithClips(merge) {
  var children = MergeChildren(merge);
  if (!Confirm('Xoá bản ghép "' + merge.prompt + '" và ' + children.length + ' clip nguồn khỏi hàng đợi? File vẫn còn trên ổ đĩa.')) return;
  RemoveTasks([merge].concat(children));
}

// Fills a queue item's merge section (empty for other tasks).
function RenderMergeCard(el, task) {
  if (!task.isMergeGroup) {
    Fill(el, []);
    Show(el, false);
    return;
  }
  var children = MergeChildren(task);
  var done = children.filter(function (c) { return c.status === 'done'; }).length;
  var open = !!openMerges[task.id];
  var act = function (icon, text, fn, name) {
    return IconButton(icon, text, { variant: 'ghost', className: 'qmerge-btn', attrs: { 'data-merge': name },
      onclick: function (e) { e.stopPropagation(); fn(task); } });
  };
  Fill(el, [
    El('div', { className: 'qmerge-line' }, [
      El('button', { type: 'button', className: 'qmerge-toggle', attrs: { 'aria-expanded': open ? 'true' : 'false' }, onclick: function (e) {
        e.stopPropagation();
        openMerges[task.id] = !open;
        Invalidate('queue');
      } }, [Icon(open ? 'chevronDown' : 'chevronRight'), El('span', { text: done + '/' + children.length + ' nguồn đã xong' })]),
      act('retry', '', function (m) { SubmitTask(m); }, 'rerun'),
      children.length ? act('merge', '', Ungroup, 'ungroup') : null,
      act('trash', '', DeleteMergeWithClips, 'delete')
    ]),
    open ? El('ol', { className: 'qmerge-sources' }, children.map(function (c, i) {
      return El('li', { attrs: { 'data-task': c.id }, onclick: function (e) { e.stopPropagation(); SelectTask(c.id); } }, [
        El('span', { className: 'qmerge-no', text: 'Cảnh ' + (i + 1) }),
        El('span', { className: 'qmerge-title', text: c.prompt }),
        El('span', { className: 'badge badge-' + c.status, text: LabelOf(STATUS_LABELS, c.status) })
      ]);
    })) : null
  ]);
  Array.prototype.forEach.call(el.querySelectorAll('.qmerge-btn'), function (b) {
    var name = b.getAttribute('data-merge');
    b.title = name === 'rerun' ? 'Ghép lại' : name === 'ungroup' ? 'Tách nhóm' : 'Xoá cả clip nguồn';
    b.setAttribute('aria-label', b.title);
  });
  Show(el, true);
}
