// Requests to the core. Same-origin only: the token travels in the page's
// HttpOnly cookie, never in a URL or in this script.

// Resolves with the decoded JSON answer; rejects with {status, error, text}
// where text is what the user is shown.
function Api(method, path, body) {
  var init = { method: method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return SendRequest(path, init);
}

function SendRequest(path, init) {
  return window.fetch(path, init).then(function (res) {
    return res.text().then(function (text) {
      var data = null;
      try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
      if (res.ok) return data;
      var error = data && IsObject(data.error) ? data.error : null;
      throw { status: res.status, error: error, text: ErrorText(error, res.status) };
    });
  }, function () {
    throw { status: 0, error: null, text: NETWORK_ERROR_TEXT };
  });
}

// Uploads one file (multipart field "file"); resolves {path, name, bytes}.
function ApiUpload(file) {
  var form = new FormData();
  form.append('file', file, file.name);
  return SendRequest('/api/uploads', { method: 'POST', credentials: 'same-origin', cache: 'no-store', body: form });
}

// Shows a failed request in a toast and the activity log.
function ReportFailure(prefix, failure) {
  var text = failure && failure.text ? failure.text : NETWORK_ERROR_TEXT;
  Toast((prefix ? prefix + ': ' : '') + text, 'error');
}
