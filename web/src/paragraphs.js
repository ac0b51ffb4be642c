// The editor's text becomes one task per paragraph: paragraphs are separated
// by a newline, optional spaces or tabs, and one or more newlines.

var PARAGRAPH_BREAK = /\n[ \t]*\n+/;

function SplitParagraphs(text) {
  var normal = String(text || '').replace(/\r\n?/g, '\n');
  var parts = normal.split(PARAGRAPH_BREAK);
  var out = [];
  for (var i = 0; i < parts.length; i++) {
    var p = parts[i].trim();
    if (p) out.push(p);
  }
  return out;
}

function JoinParagraphs(list) {
  return list.join('\n\n');
}
