// Shows the core's version on the placeholder page. Same-origin requests
// only; the token travels in the HttpOnly cookie, never in a URL.
(function () {
  'use strict';

  function show(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  fetch('/api/health', { credentials: 'same-origin', cache: 'no-store' })
    .then(function (res) {
      if (!res.ok) throw new Error('Lỗi HTTP ' + res.status);
      return res.json();
    })
    .then(function (h) {
      var text = 'v' + h.version + (h.updatedAt ? ' · ' + h.updatedAt : '');
      show('version', text);
    })
    .catch(function () {
      show('version', 'Không kết nối được');
      show('status', 'Không kết nối được tới Kavo Media Core');
    });
})();
