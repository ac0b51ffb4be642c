// Small text helpers: error texts, time labels, file names and kinds.

var NETWORK_ERROR_TEXT = 'Không kết nối được tới Kavo Media Core';

// The text shown for a failed request: the core's user message, else its
// machine message, else the HTTP status. Per-field problems of an invalid
// input follow the message ("Tham số không hợp lệ: count: Phải ≤ 4").
function ErrorText(error, status) {
  if (error && typeof error === 'object') {
    var data = error.data;
    if (data && typeof data === 'object' && typeof data.userMessage === 'string' && data.userMessage) {
      return data.userMessage + FieldErrorsText(data.fields);
    }
    if (typeof error.userMessage === 'string' && error.userMessage) return error.userMessage;
    if (typeof error.message === 'string' && error.message) return error.message;
  }
  if (typeof error === 'string' && error) return error;
  return status ? 'Lỗi HTTP ' + status : NETWORK_ERROR_TEXT;
}

function FieldErrorsText(fields) {
  if (!Array.isArray(fields) || !fields.length) return '';
  return ': ' + fields.map(function (f) {
    if (!f || typeof f !== 'object') return '';
    return (f.field ? f.field + ': ' : '') + (f.message || '');
  }).filter(Boolean).join('; ');
}

function Pad2(n) { return (n < 10 ? '0' : '') + n; }

// "12 giây trước", "5 phút trước", "3 giờ trước", else the date (dd/mm/yyyy).
function TimeAgo(then, now) {
  var t = typeof then === 'number' ? then : Date.parse(then);
  if (!isFinite(t)) return '';
  var seconds = Math.max(0, Math.floor((now - t) / 1000));
  if (seconds < 60) return seconds + ' giây trước';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' phút trước';
  if (seconds < 86400) return Math.floor(seconds / 3600) + ' giờ trước';
  var d = new Date(t);
  return Pad2(d.getDate()) + '/' + Pad2(d.getMonth() + 1) + '/' + d.getFullYear();
}

function DateTimeText(then) {
  var t = typeof then === 'number' ? then : Date.parse(then);
  if (!isFinite(t)) return '';
  var d = new Date(t);
  return Pad2(d.getHours()) + ':' + Pad2(d.getMinutes()) + ' ' + Pad2(d.getDate()) + '/' +
      Pad2(d.getMonth() + 1) + '/' + d.getFullYear();
}

// "1m05s"-like durations for the information list, from milliseconds.
function DurationText(ms) {
  if (!isFinite(ms) || ms < 0) return '';
  var s = Math.round(ms / 1000);
  if (s < 60) return s + ' giây';
  var m = Math.floor(s / 60);
  if (m < 60) return m + ' phút ' + Pad2(s % 60) + ' giây';
  return Math.floor(m / 60) + ' giờ ' + Pad2(m % 60) + ' phút';
}

function BaseName(path) {
  var s = String(path || '');
  var cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return cut >= 0 ? s.slice(cut + 1) : s;
}

function MegabytesText(bytes) {
  return (Number(bytes || 0) / 1048576).toFixed(2) + ' MB';
}

var KIND_BY_EXTENSION = {
  png: 'image', jpg: 'image', jpeg: 'image', webp: 'image', gif: 'image', bmp: 'image', avif: 'image', svg: 'image',
  mp4: 'video', mov: 'video', webm: 'video', m4v: 'video', mkv: 'video',
  mp3: 'audio', wav: 'audio', m4a: 'audio', ogg: 'audio', flac: 'audio', aac: 'audio',
  txt: 'text', md: 'text', json: 'text', srt: 'text', vtt: 'text', csv: 'text', log: 'text'
};

// Kind of an output file ("image", "video", "audio", "text" or "file"):
// from its media type, else from its extension.
function FileKind(file) {
  var mime = file && typeof file.mime === 'string' ? file.mime.toLowerCase() : '';
  var top = mime.split('/')[0];
  if (top === 'image' || top === 'video' || top === 'audio' || top === 'text') return top;
  if (mime === 'application/json') return 'text';
  var name = BaseName(file && (file.path || file.name));
  var dot = name.lastIndexOf('.');
  var ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  return Object.prototype.hasOwnProperty.call(KIND_BY_EXTENSION, ext) ? KIND_BY_EXTENSION[ext] : 'file';
}

function FileUrl(path) {
  return '/api/files?path=' + encodeURIComponent(String(path || ''));
}

function RandomId(prefix) {
  var part = '';
  for (var i = 0; i < 12; i++) part += 'abcdefghijklmnopqrstuvwxyz0123456789'.charAt(Math.floor(Math.random() * 36));
  return (prefix || '') + Date.now().toString(36) + part;
}
