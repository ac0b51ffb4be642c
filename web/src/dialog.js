// Modal dialogs on the browser's own <dialog> element: the plugin hub, the
// plugin panels, the project manager and the copilot's settings. Closing by
// Escape or the close button runs the dialog's onClose once.

// OpenDialog({title, className, body, footer, onClose}) returns
// {el, body, close(), setTitle(text)}.
function OpenDialog(opts) {
  var title = El('h2', { className: 'dlg-title', text: opts.title || '' });
  var body = El('div', { className: 'dlg-body' });
  var footer = El('div', { className: 'dlg-foot' });
  var closed = false;
  var el = El('dialog', { className: 'dlg' + (opts.className ? ' ' + opts.className : ''), attrs: { 'aria-label': opts.title || '' } });
  var handle = {
    el: el,
    body: body,
    footer: footer,
    close: function () {
      if (closed) return;
      closed = true;
      if (el.open) el.close();
      el.remove();
      if (opts.onClose) opts.onClose();
    },
    setTitle: function (text) { title.textContent = text; },
    isOpen: function () { return !closed; }
  };
  AppendChildren(el, [
    El('div', { className: 'dlg-head' }, [title, IconButton('close', '', { title: 'Đóng', variant: 'ghost', className: 'dlg-close', onclick: handle.close })]),
    body, footer
  ]);
  el.addEventListener('cancel', function (e) { e.preventDefault(); handle.close(); });
  AppendChildren(body, opts.body);
  AppendChildren(footer, opts.footer);
  Show(footer, !!opts.footer);
  document.body.appendChild(el);
  el.showModal();
  RaiseToasts();
  return handle;
}

// Asks for one value in the page (window.prompt cannot be styled or
// labelled); resolves the text, or null when the user cancels.
function AskValue(label, initial) {
  return new Promise(function (resolve) {
    var answered = false;
    var input = El('input', { type: 'text', className: 'input', value: initial === undefined || initial === null ? '' : String(initial),
      attrs: { 'aria-label': label } });
    var ok = function () {
      answered = true;
      resolve(input.value);
      dlg.close();
    };
    input.addEventListener('keydown', function (e) { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); ok(); } });
    var dlg = OpenDialog({
      title: label, className: 'dlg-ask',
      body: [input],
      footer: [IconButton('', 'Huỷ', { variant: 'ghost', onclick: function () { dlg.close(); } }),
        IconButton('check', 'Đồng ý', { variant: 'primary', className: 'ask-ok', onclick: ok })],
      onClose: function () { if (!answered) resolve(null); }
    });
    input.focus();
  });
}
