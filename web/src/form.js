// The tool's form, drawn from its plan (schema.js). Raw values live in
// App.formValues[cap] so that switching tools keeps what the user entered.

function FormValues(cap) {
  if (!App.formValues[cap]) App.formValues[cap] = {};
  return App.formValues[cap];
}

function RenderForm(container, tile, plan) {
  var values = FormValues(tile.cap);
  var rows = plan.fields.map(function (field) { return FieldRow(tile, field, values); });
  Fill(container, rows);
  Show(container, rows.length > 0);
}

function FieldLabel(field, forId) {
  return El('label', { className: 'field-label', attrs: { for: forId } }, [
    El('span', { text: field.title }),
    field.required ? El('span', { className: 'required', text: '*', title: 'Bắt buộc' }) : null
  ]);
}

function FieldRow(tile, field, values) {
  var id = 'f-' + tile.cap.replace(/[^a-zA-Z0-9_-]/g, '_') + '-' + field.name.replace(/[^a-zA-Z0-9_-]/g, '_');
  var raw = RawValue(values, field);
  var set = function (v) { values[field.name] = v; };
  var control;
  switch (field.kind) {
    case 'toggle':
      control = ToggleRow(field, raw, set);
      break;
    case 'select':
      control = El('select', { id: id, className: 'input', onchange: function (e) { set(e.target.value === '' ? '' : field.values[Number(e.target.value)]); } },
          (field.emptyChoice ? [El('option', { value: '', text: EMPTY_CHOICE_LABEL })] : []).concat(field.values.map(function (v, i) {
            return El('option', { value: String(i), text: field.labels[i], selected: v === raw });
          })));
      if (!field.emptyChoice && field.values.indexOf(raw) < 0 && field.values.length) set(field.values[0]);
      break;
    case 'checkbox':
      control = El('label', { className: 'check' }, [
        El('input', { type: 'checkbox', id: id, checked: !!raw, onchange: function (e) { set(e.target.checked); } }),
        El('span', { text: field.description || field.title })
      ]);
      break;
    case 'number':
      control = El('input', { type: 'number', id: id, className: 'input', value: raw === undefined || raw === null ? '' : String(raw),
        step: field.integer ? '1' : 'any', attrs: { min: field.min, max: field.max }, oninput: function (e) { set(e.target.value); } });
      break;
    case 'lines':
      control = El('textarea', { id: id, className: 'input', rows: 3, value: String(raw || ''), placeholder: 'Mỗi dòng một giá trị',
        oninput: function (e) { set(e.target.value); } });
      break;
    case 'textarea':
      control = El('textarea', { id: id, className: 'input', rows: 3, value: String(raw || ''), oninput: function (e) { set(e.target.value); } });
      break;
    case 'file':
      control = FilePicker(id, field, raw, set);
      break;
    default:
      control = El('input', { type: 'text', id: id, className: 'input', value: String(raw === undefined || raw === null ? '' : raw),
        oninput: function (e) { set(e.target.value); } });
  }
  return El('div', { className: 'field field-' + field.kind, attrs: { 'data-field': field.name } }, [
    field.kind === 'checkbox' ? El('span', { className: 'field-label' }, [El('span', { text: field.title }),
      field.required ? El('span', { className: 'required', text: '*' }) : null]) : FieldLabel(field, id),
    control,
    field.description && field.kind !== 'checkbox' ? El('div', { className: 'field-help', text: field.description }) : null
  ]);
}

function ToggleRow(field, raw, set) {
  var row = El('div', { className: 'toggles', attrs: { role: 'group', 'aria-label': field.title } });
  var buttons = field.values.map(function (v, i) {
    return El('button', { type: 'button', className: 'toggle' + (v === raw ? ' on' : ''), text: field.labels[i],
      attrs: { 'aria-pressed': v === raw ? 'true' : 'false', 'data-value': String(v) },
      onclick: function () {
        // An optional field can be cleared by pressing its value again.
        var off = v === raw && !field.required && !field.hasDefault;
        raw = off ? '' : v;
        set(raw);
        buttons.forEach(function (b, j) {
          var on = !off && j === i;
          b.classList.toggle('on', on);
          b.setAttribute('aria-pressed', on ? 'true' : 'false');
        });
      } });
  });
  AppendChildren(row, buttons);
  return row;
}

// A path box with a picker that uploads the chosen file and fills in the
// path the core stored it under.
function FilePicker(id, field, raw, set) {
  var box = El('input', { type: 'text', id: id, className: 'input', value: String(raw || ''), placeholder: 'Đường dẫn file',
    oninput: function (e) { set(e.target.value); } });
  var accept = field.format === 'file-image' ? 'image/*' : field.format === 'file-video' ? 'video/*' :
      field.format === 'file-audio' ? 'audio/*' : '';
  var picker = El('input', { type: 'file', className: 'hidden-file', attrs: { accept: accept || null, 'aria-label': field.title } });
  var button = IconButton('upload', 'Chọn file', { variant: 'ghost', onclick: function () { picker.click(); } });
  picker.addEventListener('change', function () {
    var file = picker.files && picker.files[0];
    picker.value = '';
    if (!file) return;
    button.disabled = true;
    App.uploads++;
    ApiUpload(file).then(function (res) {
      box.value = res.path;
      set(res.path);
      LogLine('Đã tải lên ' + res.name);
    }, function (failure) {
      ReportFailure('Tải file lên thất bại', failure);
    }).then(function () {
      button.disabled = false;
      App.uploads--;
      UploadsSettled();
    });
  });
  return El('div', { className: 'file-picker' }, [box, button, picker]);
}
