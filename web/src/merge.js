// The title of a merge task made from several source clips.

var MERGE_SUFFIX = ' (TVC Hoàn Chỉnh)';
var SCENE_PREFIX = /^\s*(?:Cảnh|Scene)\s*\d+\s*[:\-–—·]\s*/i;

// The words all source prompts share at their start (after a leading
// "Cảnh N:" / "Scene N -" / "Cảnh N ·"), when there are at least two, else
// the first prompt; then " (TVC Hoàn Chỉnh)".
function MergeTitle(prompts) {
  var list = (prompts || []).map(function (p) { return String(p || '').normalize('NFC'); });
  if (!list.length) return MERGE_SUFFIX.trim();
  var words = list.map(function (p) { return p.replace(SCENE_PREFIX, '').trim().split(/\s+/).filter(Boolean); });
  var shared = [];
  for (var i = 0; ; i++) {
    var w = words[0][i];
    if (w === undefined) break;
    if (!words.every(function (ws) { return ws[i] === w; })) break;
    shared.push(w);
  }
  var head = shared.length >= 2 ? shared.join(' ') : list[0].trim();
  return head + MERGE_SUFFIX;
}

// The array property of a merge tool that takes the video files.
function MergeField(tile) {
  var props = SchemaProperties(tile && tile.schema);
  return Object.keys(props).filter(function (name) {
    var p = props[name];
    return IsObject(p) && p.type === 'array' && ItemsFormat(p) === 'file-video';
  })[0] || '';
}

function FirstVideo(task) {
  var files = Array.isArray(task.files) ? task.files : [];
  for (var i = 0; i < files.length; i++) if (files[i] && files[i].path && FileKind(files[i]) === 'video') return files[i].path;
  return '';
}

// What a merge takes: the checked finished tasks, or else every finished
// task of the project that is neither a merge nor folded under one; in the
// order they were made (scene 1 first). Tasks without a video are passed
// over. Returns {sources, videos}.
function PickMergeSources(tasks, checked, projectId) {
  var eligible = function (t) { return t.status === 'done' && !t.isMergeGroup && FirstVideo(t); };
  var picked = tasks.filter(function (t) { return checked[t.id] && eligible(t); });
  if (!picked.length) {
    picked = tasks.filter(function (t) {
      return eligible(t) && !t.mergedParentId && (projectId === 'all' || (t.projectId || 'default') === projectId);
    });
  }
  return { sources: picked, videos: picked.map(FirstVideo) };
}
