// The activity log: collapsed at start, keeps the last 600 lines and shows
// the last 250.

var LOG_KEEP = 600;
var LOG_SHOW = 250;
var logLines = [];

function BuildLog() {
  Ui.logCount = El('span', { className: 'log-count', text: '0' });
  Ui.logList = El('ol', { className: 'log-list', id: 'log-list' });
  Ui.logToggle = El('button', { type: 'button', className: 'log-head', attrs: { 'aria-expanded': 'false' }, onclick: ToggleLog },
      [Icon('log'), El('span', { text: 'Nhật ký' }), Ui.logCount, Icon('chevronUp', 'log-chevron')]);
  return El('section', { className: 'log collapsed', id: 'log' }, [Ui.logToggle, Ui.logList]);
}

function ToggleLog() {
  var collapsed = !Ui.log.classList.contains('collapsed');
  Ui.log.classList.toggle('collapsed', collapsed);
  Ui.logToggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  if (!collapsed) Invalidate('log');
}

function LogLine(text, kind) {
  logLines.push({ at: Date.now(), text: String(text), kind: kind || 'info' });
  if (logLines.length > LOG_KEEP) logLines.splice(0, logLines.length - LOG_KEEP);
  Invalidate('log');
}

function RenderLog() {
  Ui.logCount.textContent = String(logLines.length);
  if (Ui.log.classList.contains('collapsed')) return;
  var shown = logLines.slice(-LOG_SHOW);
  Fill(Ui.logList, shown.map(function (l) {
    var d = new Date(l.at);
    return El('li', { className: 'log-' + l.kind }, [
      El('time', { text: Pad2(d.getHours()) + ':' + Pad2(d.getMinutes()) + ':' + Pad2(d.getSeconds()) }),
      El('span', { text: l.text })
    ]);
  }));
  Ui.logList.scrollTop = Ui.logList.scrollHeight;
}
