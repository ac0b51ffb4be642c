// Reference image tags: each image gets a tag name from its file name, and
// "@" + tag in a paragraph ties that image to the paragraph's task.

var TAG_MAX_CHARS = 24;
var NOT_TAG_CHARS = /[^\p{L}\p{N}_-]+/gu;

function TagKey(tag) {
  return String(tag).normalize('NFC').toLowerCase();
}

// The tag for a file name: the name without extension, runs of characters
// other than letters, digits, "_" and "-" replaced by "_", "_" trimmed at
// both ends, cut to 24 characters, "anh" when empty, and made unique
// (case-insensitively) against `taken` with "_2", "_3", ...
function TagName(fileName, taken) {
  var name = String(fileName || '').normalize('NFC');
  var cut = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  if (cut >= 0) name = name.slice(cut + 1);
  var dot = name.lastIndexOf('.');
  if (dot > 0) name = name.slice(0, dot);
  var tag = name.replace(NOT_TAG_CHARS, '_').replace(/^_+|_+$/g, '');
  tag = Array.from(tag).slice(0, TAG_MAX_CHARS).join('');
  if (!tag) tag = 'anh';
  var used = {};
  (taken || []).forEach(function (t) { used[TagKey(t)] = true; });
  if (!used[TagKey(tag)]) return tag;
  for (var n = 2; ; n++) {
    var candidate = tag + '_' + n;
    if (!used[TagKey(candidate)]) return candidate;
  }
}

function EscapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function TagPattern(tag) {
  // Ended by any character that is not a letter, digit, "_" or "-".
  return new RegExp('@' + EscapeRegExp(String(tag).normalize('NFC')) + '(?![\\p{L}\\p{N}_-])', 'giu');
}

// The tags of `tags` that the paragraph mentions, in the order they first
// appear in the text; each tag at most once.
function FindTags(paragraph, tags) {
  var text = String(paragraph || '').normalize('NFC');
  var found = [];
  (tags || []).forEach(function (tag) {
    var re = TagPattern(tag);
    var m = re.exec(text);
    if (m) found.push({ tag: tag, at: m.index });
  });
  found.sort(function (a, b) { return a.at - b.at; });
  return found.map(function (f) { return f.tag; });
}

// The paragraph with every known "@tag" removed. The spaces around a removed
// tag shrink to one, or to none at a line's edge or before punctuation; the
// rest of the text is left as written.
function StripTags(paragraph, tags) {
  var text = String(paragraph || '').normalize('NFC');
  (tags || []).forEach(function (tag) { text = text.replace(TagPattern(tag), '\u0000'); });
  text = text.replace(/[ \t]*\u0000[\u0000 \t]*/g, function (match, offset, whole) {
    var before = offset > 0 ? whole.charAt(offset - 1) : '';
    var after = whole.charAt(offset + match.length);
    if (!before || before === '\n' || !after || after === '\n' || /[,.;:!?)\]]/.test(after)) return '';
    return ' ';
  });
  return text.trim();
}
