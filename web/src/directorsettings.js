// The copilot's settings: the director plugin keeps the endpoint, model
// and API key ("kling.director_info" reads them with the key masked,
// "kling.settings" saves them). The browser keeps the endpoint and model
// only; the key never stays in the page.

var DIRECTOR_DEFAULT_ENDPOINT = 'https://ai.kavo.media/v1';
var DIRECTOR_MODELS = ['gpt-4o-mini', 'gpt-4o', 'gpt-4.1-mini', 'gpt-4.1', 'o4-mini', 'deepseek-chat', 'qwen2.5:7b', 'llama3.1:8b'];
var DIRECTOR_TEST_TEXT = 'Kiểm tra kết nối: hãy trả lời ngắn "OK".';

function OpenDirectorSettings() {
  if (!DirectorInstalled()) {
    Toast(DIRECTOR_MISSING_TEXT, 'error');
    return;
  }
  var endpoint = El('input', { type: 'url', className: 'input', id: 'director-url', value: App.director.endpoint || DIRECTOR_DEFAULT_ENDPOINT,
    attrs: { 'aria-label': 'Địa chỉ API', spellcheck: 'false' } });
  var key = El('input', { type: 'password', className: 'input', id: 'director-key', placeholder: 'Để trống nếu không đổi',
    attrs: { 'aria-label': 'API key', autocomplete: 'off', spellcheck: 'false' } });
  var toggle = IconButton('eye', '', { title: 'Hiện / ẩn key', variant: 'ghost', attrs: { id: 'director-key-toggle' }, onclick: function () {
    key.type = key.type === 'password' ? 'text' : 'password';
  } });
  var model = El('select', { className: 'input', id: 'director-model', attrs: { 'aria-label': 'Mô hình' } });
  var status = El('div', { className: 'director-status', id: 'director-status' });
  var fillModels = function (current) {
    var list = DIRECTOR_MODELS.indexOf(current) >= 0 || !current ? DIRECTOR_MODELS : [current].concat(DIRECTOR_MODELS);
    Fill(model, list.map(function (m) { return El('option', { value: m, text: m, selected: m === current }); }));
  };
  fillModels(App.director.model || DIRECTOR_MODELS[0]);
  var tell = function (text, kind) {
    status.textContent = text;
    status.className = 'director-status' + (kind ? ' ' + kind : '');
  };
  var busy = function (on) {
    Array.prototype.forEach.call(dlg.footer.querySelectorAll('button'), function (b) { b.disabled = on; });
  };
  var save = function () {
    var params = { directorUrl: endpoint.value.trim(), directorModel: model.value };
    if (key.value.trim()) params.directorApiKey = key.value.trim();
    return CallPlugin(DIRECTOR_PLUGIN, 'kling.settings', params).then(function (res) {
      App.director = { endpoint: params.directorUrl, model: params.directorModel };
      WriteStored(STORE_KEYS.director, App.director);
      key.value = '';
      if (IsObject(res) && res.maskedKey) key.placeholder = 'Đã lưu: ' + res.maskedKey;
      return IsObject(res) && res.message ? String(res.message) : 'Đã lưu cài đặt';
    });
  };
  var dlg = OpenDialog({ title: 'Cài đặt Đạo diễn AI', className: 'dlg-small dlg-director', body: [
    El('label', { className: 'field' }, [El('span', { className: 'field-label', text: 'Địa chỉ API (tương thích OpenAI)' }), endpoint]),
    El('label', { className: 'field' }, [El('span', { className: 'field-label', text: 'API key' }), El('div', { className: 'key-row' }, [key, toggle]),
      El('span', { className: 'field-help', text: 'Key chỉ lưu trong plugin, không lưu trong trình duyệt.' })]),
    El('label', { className: 'field' }, [El('span', { className: 'field-label', text: 'Mô hình' }), model]),
    status
  ], footer: [
    IconButton('spark', 'Kiểm tra kết nối', { attrs: { id: 'director-test' }, onclick: function () {
      busy(true);
      tell('Đang kiểm tra…');
      var first = key.value.trim() ? save() : Promise.resolve('');
      first.then(function () {
        var directive = EngineDirective(CurrentEngine());
        return CallPlugin(DIRECTOR_PLUGIN, DIRECTOR_CHAT, { message: DirectorMessage(directive, '', DIRECTOR_TEST_TEXT), images: [], context: '',
          engine: CurrentEngine().id, directive: directive });
      }).then(function (answer) {
        tell('Kết nối tốt' + (IsObject(answer) && answer.reply ? ': ' + answer.reply : ''), 'ok');
      }, function (failure) {
        tell('Không kết nối được: ' + failure.text, 'bad');
      }).then(function () { busy(false); });
    } }),
    IconButton('check', 'Lưu', { variant: 'primary', attrs: { id: 'director-save' }, onclick: function () {
      busy(true);
      save().then(function (message) {
        Toast(message, 'ok');
        dlg.close();
      }, function (failure) {
        tell(failure.text, 'bad');
        busy(false);
      });
    } })
  ] });
  CallPlugin(DIRECTOR_PLUGIN, 'kling.director_info', {}).then(function (info) {
    if (!IsObject(info)) return;
    if (typeof info.url === 'string' && info.url) endpoint.value = info.url;
    if (typeof info.model === 'string' && info.model) fillModels(info.model);
    key.placeholder = info.hasCustomKey ? 'Đã lưu: ' + String(info.maskedKey || '••••') : 'Chưa có key';
  }, function (failure) {
    tell(failure.text, 'bad');
  });
}
