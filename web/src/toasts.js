// Toasts: 4 s, errors 7 s. Every toast also goes into the activity log,
// unless the caller has logged its text already (`logged`). Their box is a
// popover in the browser's top layer, raised with each toast and each
// dialog, so that toasts show above a modal dialog and its backdrop.

var TOAST_MS = 4000;
var TOAST_ERROR_MS = 7000;
var TOAST_MAX = 5;

// The top layer stacks in the order of showing: showing the box again puts
// it above whatever opened since.
function RaiseToasts() {
  var box = Ui.toasts;
  if (!box || typeof box.showPopover !== 'function' || !box.firstChild) return;
  if (box.matches(':popover-open')) box.hidePopover();
  box.showPopover();
}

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
  RaiseToasts();
  window.setTimeout(function () { el.remove(); }, k === 'error' ? TOAST_ERROR_MS : TOAST_MS);
}
