// The editor: plain text or scene cards (one card per paragraph, each with
// optional start and end images), and the reference images that paragraphs
// tag with "@name". Every image is uploaded as soon as it is added.

var uploadWaiters = [];

function UploadsSettled() {
  if (App.uploads > 0) return;
  var waiters = uploadWaiters;
  uploadWaiters = [];
  waiters.forEach(function (fn) { fn(); });
  Invalidate('composer-actions');
}

function WaitForUploads() {
  if (App.uploads <= 0) return Promise.resolve();
  return new Promise(function (resolve) { uploadWaiters.push(resolve); });
}

// Uploads a picked, dropped or pasted image; `slot` receives
// {name, url (local preview), pending, path, error}.
function UploadInto(file, slot, onDone) {
  slot.name = file.name || 'anh.png';
  slot.url = window.URL.createObjectURL(file);
  slot.pending = true;
  App.uploads++;
  Invalidate('editor', 'composer-actions');
  ApiUpload(file).then(function (res) {
    slot.path = res.path;
  }, function (failure) {
    slot.error = failure.text;
    ReportFailure('Không tải được ảnh ' + slot.name, failure);
  }).then(function () {
    slot.pending = false;
    App.uploads--;
    if (onDone) onDone(slot);
    Invalidate('editor');
    UploadsSettled();
  });
}

function ImageFiles(list) {
  return Array.prototype.filter.call(list || [], function (f) { return f && /^image\//.test(f.type || ''); });
}

function AddReferenceFiles(files) {
  ImageFiles(files).forEach(function (file) {
    var ref = { id: RandomId('ref_'), tag: TagName(file.name, App.refs.map(function (r) { return r.tag; })) };
    App.refs.push(ref);
    UploadInto(file, ref, function (r) {
      if (r.error) RemoveReference(r.id);
    });
  });
}

function RemoveReference(id) {
  App.refs = App.refs.filter(function (r) { return r.id !== id; });
  Invalidate('editor');
}

// Adds an image that already has a path on the core (a task's output).
function AddReferencePath(path) {
  if (App.refs.some(function (r) { return r.path === path; })) return;
  App.refs.push({ id: RandomId('ref_'), tag: TagName(BaseName(path), App.refs.map(function (r) { return r.tag; })),
    name: BaseName(path), path: path, url: FileUrl(path) });
  Invalidate('editor');
  Toast('Đã thêm ảnh tham chiếu @' + App.refs[App.refs.length - 1].tag, 'ok');
}

// --- draft and cards ---

function CardsFromDraft() {
  var old = App.cards;
  App.cards = SplitParagraphs(App.ui.draft).map(function (text, i) {
    var prev = old[i] || {};
    return { text: text, start: prev.start || null, end: prev.end || null };
  });
  if (!App.cards.length) App.cards.push({ text: '', start: null, end: null });
}

function DraftFromCards() {
  App.ui.draft = JoinParagraphs(App.cards.map(function (c) { return c.text.trim(); }).filter(Boolean));
  SaveUi();
}

function SetDraft(text) {
  App.ui.draft = text;
  SaveUi();
  CardsFromDraft();
  Invalidate('editor', 'composer-actions');
}

// Inserts text at the end of the editor as its own paragraph.
function InsertIntoEditor(text) {
  var draft = App.ui.draft.replace(/\s+$/, '');
  SetDraft(draft ? draft + '\n\n' + text : text);
}

// The paragraphs the tasks are made from: {text, start, end} with image paths.
function EditorParagraphs() {
  if (App.ui.editorMode === 'text') {
    return SplitParagraphs(App.ui.draft).map(function (text) { return { text: text }; });
  }
  var slots = SceneImageSlots();
  return App.cards.filter(function (c) { return c.text.trim() || (slots > 0 && c.start && c.start.path); }).map(function (c) {
    return {
      text: c.text.trim(),
      start: slots > 0 && c.start && c.start.path ? c.start.path : '',
      end: slots > 1 && c.end && c.end.path ? c.end.path : ''
    };
  });
}

// How many image slots a scene card shows: none, the start image, or start
// and end images (a view setting).
function SceneImageSlots() {
  var n = App.ui.sceneImages;
  return n === 0 || n === 1 ? n : 2;
}

// --- rendering ---

function BuildEditor() {
  Ui.editorModeButtons = El('div', { className: 'segmented', attrs: { role: 'group', 'aria-label': 'Chế độ soạn' } }, [
    El('button', { type: 'button', className: 'seg', attrs: { 'data-mode': 'cards' }, onclick: function () { SetEditorMode('cards'); } }, [Icon('cards'), El('span', { text: 'Thẻ cảnh' })]),
    El('button', { type: 'button', className: 'seg', attrs: { 'data-mode': 'text' }, onclick: function () { SetEditorMode('text'); } }, [Icon('text'), El('span', { text: 'Văn bản' })])
  ]);
  Ui.sceneSlotButtons = El('div', { className: 'segmented small', attrs: { role: 'group', 'aria-label': 'Ảnh của mỗi cảnh' } },
    [[0, 'Không ảnh'], [1, 'Ảnh đầu'], [2, 'Đầu + cuối']].map(function (o) {
      return El('button', { type: 'button', className: 'seg', text: o[1], attrs: { 'data-slots': String(o[0]) },
        onclick: function () { App.ui.sceneImages = o[0]; SaveUi(); Invalidate('editor', 'composer-actions'); } });
    }));
  Ui.textEditor = El('textarea', { className: 'input editor-text', id: 'editor-text', rows: 8,
    placeholder: 'Mỗi đoạn (cách nhau một dòng trống) là một task. Gõ @tên-ảnh để gắn ảnh tham chiếu.',
    oninput: function (e) { App.ui.draft = e.target.value; SaveUi(); CardsFromDraft(); Invalidate('composer-actions'); } });
  Ui.cards = El('div', { className: 'cards', id: 'scene-cards' });
  Ui.refs = El('div', { className: 'refs', id: 'refs' });
  Ui.refPicker = El('input', { type: 'file', className: 'hidden-file', multiple: true, attrs: { accept: 'image/*', 'aria-label': 'Chọn ảnh tham chiếu' },
    onchange: function (e) { AddReferenceFiles(e.target.files); e.target.value = ''; } });
  Ui.refModeButtons = El('div', { className: 'segmented small', attrs: { role: 'group', 'aria-label': 'Cách dùng ảnh tham chiếu' } }, [
    El('button', { type: 'button', className: 'seg', text: 'Dùng chung', title: 'Mỗi task nhận mọi ảnh tham chiếu', attrs: { 'data-ref-mode': 'shared' }, onclick: function () { SetRefMode('shared'); } }),
    El('button', { type: 'button', className: 'seg', text: 'Theo cặp', title: 'Đoạn thứ N nhận ảnh thứ N', attrs: { 'data-ref-mode': 'pair' }, onclick: function () { SetRefMode('pair'); } })
  ]);
  var refBar = El('div', { className: 'refs-bar' }, [
    El('span', { className: 'refs-title' }, [Icon('reference'), El('span', { text: 'Ảnh tham chiếu' })]),
    Ui.refModeButtons,
    IconButton('plus', 'Thêm ảnh', { variant: 'ghost', onclick: function () { Ui.refPicker.click(); } }),
    Ui.refPicker
  ]);
  var box = El('div', { className: 'editor', id: 'editor' }, [
    El('div', { className: 'editor-head' }, [Ui.editorModeButtons, Ui.sceneSlotButtons]),
    Ui.textEditor, Ui.cards, refBar, Ui.refs
  ]);
  return box;
}

function SetEditorMode(mode) {
  if (App.ui.editorMode === mode) return;
  if (mode === 'text') DraftFromCards();
  App.ui.editorMode = mode;
  SaveUi();
  CardsFromDraft();
  Invalidate('editor');
}

function SetRefMode(mode) {
  App.ui.refMode = mode;
  SaveUi();
  Invalidate('editor');
}

function RenderEditor() {
  var cards = App.ui.editorMode !== 'text';
  Array.prototype.forEach.call(Ui.editorModeButtons.children, function (b) {
    b.classList.toggle('on', b.getAttribute('data-mode') === (cards ? 'cards' : 'text'));
  });
  Show(Ui.sceneSlotButtons, cards);
  Array.prototype.forEach.call(Ui.sceneSlotButtons.children, function (b) {
    b.classList.toggle('on', Number(b.getAttribute('data-slots')) === SceneImageSlots());
  });
  Array.prototype.forEach.call(Ui.refModeButtons.children, function (b) {
    b.classList.toggle('on', b.getAttribute('data-ref-mode') === App.ui.refMode);
  });
  Show(Ui.textEditor, !cards);
  Show(Ui.cards, cards);
  if (!cards && Ui.textEditor.value !== App.ui.draft) Ui.textEditor.value = App.ui.draft;
  if (cards) RenderCards();
  RenderRefs();
}

function RenderCards() {
  var focused = document.activeElement;
  var focusIndex = focused && focused.getAttribute ? focused.getAttribute('data-card') : null;
  var caret = focusIndex !== null && focused ? focused.selectionStart : 0;
  var nodes = App.cards.map(function (card, i) {
    var area = El('textarea', { className: 'input card-text', rows: 3, value: card.text,
      placeholder: 'Mô tả cảnh ' + (i + 1) + '…', attrs: { 'data-card': String(i), 'aria-label': 'Cảnh ' + (i + 1) },
      oninput: function (e) { card.text = e.target.value; DraftFromCards(); Invalidate('composer-actions'); } });
    return El('div', { className: 'card' }, [
      El('div', { className: 'card-head' }, [
        El('span', { className: 'card-no', text: 'Cảnh ' + (i + 1) }),
        App.cards.length > 1 ? IconButton('close', '', { title: 'Xoá cảnh', variant: 'ghost', onclick: function () {
          App.cards.splice(i, 1);
          DraftFromCards();
          Invalidate('editor', 'composer-actions');
        } }) : null
      ]),
      El('div', { className: 'card-body' }, [
        area,
        SceneImageSlots() ? El('div', { className: 'card-images' }, [SceneSlot(card, 'start', 'Ảnh đầu'),
          SceneImageSlots() > 1 ? SceneSlot(card, 'end', 'Ảnh cuối') : null]) : null
      ])
    ]);
  });
  nodes.push(IconButton('plus', 'Thêm cảnh', { variant: 'ghost', className: 'add-card', onclick: function () {
    App.cards.push({ text: '', start: null, end: null });
    Invalidate('editor');
  } }));
  Fill(Ui.cards, nodes);
  if (focusIndex !== null) {
    var again = Ui.cards.querySelector('textarea[data-card="' + focusIndex + '"]');
    if (again) {
      again.focus();
      try { again.setSelectionRange(caret, caret); } catch (e) { /* not a text field */ }
    }
  }
}

function SceneSlot(card, which, label) {
  var slot = card[which];
  var picker = El('input', { type: 'file', className: 'hidden-file', attrs: { accept: 'image/*', 'aria-label': label } });
  picker.addEventListener('change', function () {
    var file = ImageFiles(picker.files)[0];
    picker.value = '';
    if (!file) return;
    card[which] = {};
    UploadInto(file, card[which], function (s) { if (s.error) card[which] = null; });
  });
  var content = slot && slot.url ? [El('img', { src: slot.url, alt: label, className: slot.pending ? 'pending' : '' })]
      : [Icon('image'), El('span', { text: label })];
  var button = El('button', { type: 'button', className: 'scene-slot' + (slot ? ' filled' : ''), title: label,
    onclick: function () { picker.click(); } }, content);
  var clear = slot ? IconButton('close', '', { title: 'Bỏ ' + label.toLowerCase(), variant: 'ghost', className: 'slot-clear',
    onclick: function () { card[which] = null; Invalidate('editor'); } }) : null;
  return El('div', { className: 'scene-slot-wrap' }, [button, clear, picker]);
}

function RenderRefs() {
  if (!App.refs.length) {
    Fill(Ui.refs, El('div', { className: 'refs-empty', text: 'Kéo thả, dán (Ctrl+V) hoặc chọn ảnh để làm ảnh tham chiếu.' }));
    return;
  }
  Fill(Ui.refs, App.refs.map(function (ref, i) {
    return El('div', { className: 'ref' + (ref.pending ? ' pending' : ''), attrs: { 'data-tag': ref.tag } }, [
      El('img', { src: ref.url, alt: ref.name }),
      El('span', { className: 'ref-no', text: String(i + 1) }),
      El('button', { type: 'button', className: 'ref-tag', text: '@' + ref.tag, title: 'Chèn @' + ref.tag + ' vào đoạn đang soạn',
        onclick: function () { InsertTag(ref.tag); } }),
      IconButton('close', '', { title: 'Bỏ ảnh', variant: 'ghost', className: 'ref-remove', onclick: function () { RemoveReference(ref.id); } })
    ]);
  }));
}

function InsertTag(tag) {
  if (App.ui.editorMode === 'text') {
    var area = Ui.textEditor;
    var at = area.selectionEnd || area.value.length;
    area.value = area.value.slice(0, at) + ' @' + tag + ' ' + area.value.slice(at);
    App.ui.draft = area.value;
    SaveUi();
    CardsFromDraft();
    return;
  }
  var card = App.cards[App.cards.length - 1];
  card.text = (card.text ? card.text.replace(/\s+$/, '') + ' ' : '') + '@' + tag;
  DraftFromCards();
  Invalidate('editor');
}

// Drop and paste of images anywhere on the composer.
function WireImageDrop(target) {
  target.addEventListener('dragover', function (e) {
    if (e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types || [], 'Files') >= 0) {
      e.preventDefault();
      target.classList.add('dropping');
    }
  });
  target.addEventListener('dragleave', function () { target.classList.remove('dropping'); });
  target.addEventListener('drop', function (e) {
    target.classList.remove('dropping');
    if (!e.dataTransfer || !e.dataTransfer.files || !e.dataTransfer.files.length) return;
    e.preventDefault();
    AddReferenceFiles(e.dataTransfer.files);
  });
  target.addEventListener('paste', function (e) {
    var files = e.clipboardData && e.clipboardData.files;
    if (files && ImageFiles(files).length) {
      e.preventDefault();
      AddReferenceFiles(files);
    }
  });
}
