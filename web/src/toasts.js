// Toasts: 4 s, errors 7 s. Every toast also goes into the activity log,
// unless the caller has logged its text already (`logged`).

var TOAST_MS = 4000;
var TOAST_ERROR_MS = 7000;
var TOAST_MAX = 5;

function Toast(text, kind, logged) {
  var k = kind || 'info';
  if (!logged) LogLine(text, k);
  if (!Ui.toasts) return;
  var el = El('div', { className: 'toast toast-' + k, attrs: { role: k === 'error' ? 'alert' : 'status' } }, [
    Icon(k === 'error' ? 'alert' : k === 'ok' ? 'check' : 'spark'), El('span', { text: text })
  ]);
  el.addEventListener('click', function () { el.remove(); });
  Ui.toasts.appendChild(el);
  while (Ui.toasts.children.length > TOAST_MAX) Ui.toasts.removeChild(Ui.toasts.firstChild);
  window.setTimeout(function () { el.remove(); }, k === 'error' ? TOAST_ERROR_MS : TOAST_MS);
}
