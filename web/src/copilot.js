// The copilot: a chat dock that asks the director plugin ("kavo-kling",
// method "kling.chat") for scenes and a script, sending the user's text,
// attached images (uploaded first), the current scenes and a per-engine
// directive, and applies the answer to the editor.

var DIRECTOR_PLUGIN = 'kavo-kling';
var DIRECTOR_CHAT = 'kling.chat';
var DIRECTOR_MISSING_TEXT = 'Chưa cài plugin Đạo diễn AI (kavo-kling). Mở Kho plugin để cài.';

// The text the director receives: the directive, the current script when
// there is one, then the request.
function DirectorMessage(directive, context, text) {
  var message = '[SYSTEM DIRECTIVE] ' + directive;
  if (context) message += '\n[KỊCH BẢN HIỆN TẠI]\n' + context;
  return message + '\n[YÊU CẦU]\n' + text;
}

function EngineDirective(engine) {
  var target = engine && engine.plugin ? engine.name : 'mọi engine của Kavo Media Studio';
  return 'Bạn là đạo diễn AI viết kịch bản video ngắn cho ' + target + '. Chia kịch bản thành các cảnh cách nhau một dòng trống, ' +
      'mỗi cảnh 1–3 câu cụ thể, dễ dựng thành hình; trả lời bằng tiếng Việt.';
}

// An image a scene points at: a position among the uploaded images, or a
// path on the core. Null when it names nothing.
function SceneImage(ref, uploaded) {
  if (typeof ref === 'number' && isFinite(ref)) {
    var path = uploaded[Math.trunc(ref)];
    return path ? { path: path, url: FileUrl(path), name: BaseName(path) } : null;
  }
  if (typeof ref === 'string' && ref.trim()) return { path: ref, url: FileUrl(ref), name: BaseName(ref) };
  return null;
}

// The scene cards an answer gives: {text, start, end} per scene with text.
function CardsFromScenes(scenes, uploaded) {
  return (Array.isArray(scenes) ? scenes : []).filter(IsObject).map(function (s) {
    var text = typeof s.text === 'string' && s.text ? s.text : typeof s.prompt === 'string' ? s.prompt : '';
    return { text: text.trim(), start: SceneImage(s.startImage, uploaded), end: SceneImage(s.tailImage, uploaded) };
  }).filter(function (c) { return c.text; });
}

// --- the dock ---

// `open` is decided once the plugins are known (see RenderCopilot), unless
// the user opened or folded the dock before.
var Copilot = { messages: [], attachments: [], sending: false, open: false, decided: false };

function DirectorInstalled() {
  return !!PluginById(DIRECTOR_PLUGIN);
}

function BuildCopilot() {
  Ui.copilotLog = El('div', { className: 'copilot-log', id: 'copilot-log', attrs: { 'aria-live': 'polite' } });
  Ui.copilotAttach = El('div', { className: 'copilot-attach', id: 'copilot-attach' });
  Ui.copilotInput = El('textarea', { className: 'input copilot-input', id: 'copilot-input', rows: 2, attrs: { 'aria-label': 'Tin nhắn cho Đạo diễn AI' } });
  Ui.copilotInput.addEventListener('keydown', function (e) {
    // Enter while an input method is composing a word finishes the word.
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      SendToDirector();
    }
  });
  Ui.copilotPicker = El('input', { type: 'file', className: 'hidden-file', multiple: true, attrs: { accept: 'image/*', 'aria-label': 'Đính kèm ảnh' },
    onchange: function (e) { AttachCopilotImages(e.target.files); e.target.value = ''; } });
  Ui.copilotSend = IconButton('send', '', { title: 'Gửi', variant: 'primary', attrs: { id: 'copilot-send' }, onclick: SendToDirector });
  Ui.copilotSub = El('div', { className: 'copilot-sub' });
  Ui.copilotPanel = El('section', { className: 'copilot', id: 'copilot', attrs: { 'aria-label': 'Đạo diễn AI' } }, [
    El('div', { className: 'copilot-head' }, [
      El('span', { className: 'copilot-mark' }, [Icon('wand')]),
      El('div', { className: 'copilot-titles' }, [El('strong', { text: 'Đạo diễn AI' }), Ui.copilotSub]),
      IconButton('settings', '', { title: 'Cài đặt Đạo diễn AI', variant: 'ghost', attrs: { id: 'copilot-settings' }, onclick: OpenDirectorSettings }),
      IconButton('minus', '', { title: 'Thu nhỏ', variant: 'ghost', attrs: { id: 'copilot-min' }, onclick: function () { SetCopilotOpen(false); } })
    ]),
    Ui.copilotLog, Ui.copilotAttach,
    El('div', { className: 'copilot-compose' }, [
      IconButton('image', '', { title: 'Đính kèm ảnh', variant: 'ghost', onclick: function () { Ui.copilotPicker.click(); } }), Ui.copilotPicker,
      Ui.copilotInput, Ui.copilotSend
    ])
  ]);
  Ui.copilotPill = El('button', { type: 'button', className: 'copilot-pill', id: 'copilot-pill', hidden: true, title: 'Đạo diễn AI',
    onclick: function () { SetCopilotOpen(true); } }, [Icon('wand'), El('span', { className: 'pill-text', text: 'Đạo diễn AI' })]);
  document.body.appendChild(Ui.copilotPanel);
  document.body.appendChild(Ui.copilotPill);
  RegisterRenderer('copilot', RenderCopilot);
  Invalidate('copilot');
}

function SetCopilotOpen(open) {
  Copilot.open = open;
  Copilot.decided = true;
  Invalidate('copilot');
  if (open) window.setTimeout(function () { Ui.copilotInput.focus(); }, 0);
}

function RenderCopilot() {
  // Expanded at start where there is room and a director to talk to.
  if (!Copilot.decided && App.pluginsLoaded) {
    Copilot.decided = true;
    Copilot.open = DirectorInstalled() && !NarrowScreen();
  }
  Show(Ui.copilotPanel, Copilot.open);
  Show(Ui.copilotPill, !Copilot.open);
  var engine = CurrentEngine();
  Ui.copilotSub.textContent = DirectorInstalled() ? 'Viết kịch bản cho ' + (engine.plugin ? engine.name : 'mọi engine') : 'Chưa cài plugin kavo-kling';
  Ui.copilotInput.placeholder = 'Nhờ đạo diễn viết kịch bản' + (engine.plugin ? ' cho ' + engine.name : '') + '… (Enter để gửi)';
  Ui.copilotSend.disabled = Copilot.sending;
  Fill(Ui.copilotLog, Copilot.messages.length ? Copilot.messages.map(function (m) {
    return El('div', { className: 'cmsg cmsg-' + m.from }, [El('div', { className: 'cmsg-text', text: m.text })]);
  }) : [El('div', { className: 'copilot-empty', text: DirectorInstalled()
      ? 'Mô tả sản phẩm hoặc ý tưởng, đạo diễn sẽ chia thành các cảnh và điền vào trình soạn.' : DIRECTOR_MISSING_TEXT })]);
  if (Copilot.sending) Ui.copilotLog.appendChild(El('div', { className: 'cmsg cmsg-wait', text: 'Đang viết…' }));
  // Reading the height lays the page out there and then: only when there
  // is a conversation to keep at its end.
  if (Copilot.messages.length) Ui.copilotLog.scrollTop = Ui.copilotLog.scrollHeight;
  Fill(Ui.copilotAttach, Copilot.attachments.map(function (a, i) {
    return El('div', { className: 'catt' + (a.pending ? ' pending' : '') }, [
      El('img', { src: a.url, alt: a.name }), El('span', { className: 'ref-no', text: String(i) }),
      IconButton('close', '', { title: 'Bỏ ảnh', variant: 'ghost', className: 'ref-remove', onclick: function () {
        Copilot.attachments.splice(i, 1);
        Invalidate('copilot');
      } })
    ]);
  }));
  Show(Ui.copilotAttach, Copilot.attachments.length > 0);
}

function AttachCopilotImages(files) {
  ImageFiles(files).forEach(function (file) {
    var slot = {};
    Copilot.attachments.push(slot);
    UploadInto(file, slot, function (s) {
      if (s.error) Copilot.attachments = Copilot.attachments.filter(function (a) { return a !== s; });
      Invalidate('copilot');
    });
  });
  Invalidate('copilot');
}

function CopilotSay(from, text) {
  Copilot.messages.push({ from: from, text: text });
  Invalidate('copilot');
}

function SendToDirector() {
  var text = Ui.copilotInput.value.trim();
  if (!text || Copilot.sending) return;
  if (!DirectorInstalled()) {
    CopilotSay('error', DIRECTOR_MISSING_TEXT);
    return;
  }
  Copilot.sending = true;
  Ui.copilotInput.value = '';
  CopilotSay('user', text);
  // Images are uploaded first; the director gets their paths by position.
  WaitForUploads().then(function () {
    var uploaded = Copilot.attachments.filter(function (a) { return a.path; }).map(function (a) { return a.path; });
    var engine = CurrentEngine();
    var directive = EngineDirective(engine);
    var context = JoinParagraphs(SplitParagraphs(App.ui.draft));
    var params = { message: DirectorMessage(directive, context, text), images: uploaded, context: context, engine: engine.id, directive: directive };
    return CallPlugin(DIRECTOR_PLUGIN, DIRECTOR_CHAT, params).then(function (answer) {
      ApplyDirectorAnswer(answer, uploaded);
      Copilot.attachments = [];
    }, function (failure) {
      CopilotSay('error', failure.text);
      LogLine('Đạo diễn AI: ' + failure.text, 'error');
    });
  }).then(function () {
    Copilot.sending = false;
    Invalidate('copilot');
  });
}

// Shows the reply; scenes replace the scene cards, a script the editor's
// text (scenes left without an image then get the uploaded ones by position).
function ApplyDirectorAnswer(answer, uploaded) {
  if (!IsObject(answer)) {
    CopilotSay('error', 'Đạo diễn AI trả lời không đúng định dạng');
    return;
  }
  var reply = typeof answer.reply === 'string' ? answer.reply : '';
  var cards = CardsFromScenes(answer.scenes, uploaded);
  if (cards.length) {
    App.cards = cards;
    DraftFromCards();
  }
  if (typeof answer.script === 'string' && answer.script.trim()) {
    App.ui.draft = answer.script;
    CardsFromDraft();
    if (uploaded.length) {
      App.cards.forEach(function (c, i) {
        if (!c.start && uploaded[i]) c.start = SceneImage(i, uploaded);
      });
    }
  }
  if (cards.length || answer.script) {
    if (App.cards.some(function (c) { return c.start || c.end; })) {
      App.ui.sceneImages = App.cards.some(function (c) { return c.end; }) ? 2 : Math.max(1, SceneImageSlots());
    }
    App.ui.editorMode = 'cards';
    SaveUi();
    Invalidate('editor', 'composer-actions');
  }
  CopilotSay('director', reply || (App.cards.length ? 'Đã cập nhật ' + App.cards.length + ' cảnh.' : 'Đạo diễn không gửi nội dung nào.'));
}
