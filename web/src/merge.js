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
