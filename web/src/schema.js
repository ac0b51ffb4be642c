// Turns a capability's input schema into the composer's form plan: which
// property takes the paragraph text, which take images, and how every other
// property is edited. Malformed schemas give an empty plan, never a failure.

var PROMPT_NAME_HINT = /prompt|idea|text|msg|message|content|script/i;
var PROMPT_FALLBACK_HINT = /product|name|title/i;
var TOGGLE_MAX_VALUES = 6;
var TOGGLE_MAX_LABEL = 12;
var EMPTY_CHOICE_LABEL = '— chọn —';

function IsObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function SchemaProperties(schema) {
  return IsObject(schema) && IsObject(schema.properties) ? schema.properties : {};
}

function SchemaRequired(schema) {
  var out = {};
  if (IsObject(schema) && Array.isArray(schema.required)) {
    schema.required.forEach(function (n) { if (typeof n === 'string') out[n] = true; });
  }
  return out;
}

function IsEnum(prop) {
  return Array.isArray(prop.enum) && prop.enum.length > 0;
}

function IsFileFormat(format) {
  return typeof format === 'string' && format.indexOf('file') === 0;
}

function ItemsFormat(prop) {
  return IsObject(prop.items) && typeof prop.items.format === 'string' ? prop.items.format : '';
}

// A plain text property: a string that is neither an enumeration nor a file.
function IsPlainString(prop) {
  return IsObject(prop) && prop.type === 'string' && !IsEnum(prop) && !IsFileFormat(prop.format);
}

// A merge tool takes a list of video files; it is kept out of the composer.
function IsMergeTool(tile) {
  var props = SchemaProperties(tile && tile.schema);
  return Object.keys(props).some(function (name) {
    var p = props[name];
    return IsObject(p) && p.type === 'array' && ItemsFormat(p) === 'file-video';
  });
}

// Labels of an enumeration: "x-enumLabels" as a list by position or an
// object by value, else the values themselves.
function EnumLabels(prop) {
  var labels = prop['x-enumLabels'];
  return prop.enum.map(function (value, i) {
    var label;
    if (Array.isArray(labels)) label = labels[i];
    else if (IsObject(labels)) label = labels[String(value)];
    if (label === undefined || label === null || label === '') label = value;
    return String(label);
  });
}

function FieldKind(prop) {
  if (IsEnum(prop)) {
    var labels = EnumLabels(prop);
    var short = labels.every(function (l) { return Array.from(l).length <= TOGGLE_MAX_LABEL; });
    return prop.enum.length <= TOGGLE_MAX_VALUES && short ? 'toggle' : 'select';
  }
  if (prop.type === 'boolean') return 'checkbox';
  if (prop.type === 'integer' || prop.type === 'number') return 'number';
  if (prop.type === 'array') return 'lines';
  if (prop.type === 'string' && IsFileFormat(prop.format)) return 'file';
  if (prop.format === 'textarea') return 'textarea';
  return 'text';
}

function PlanForm(schema) {
  var props = SchemaProperties(schema);
  var required = SchemaRequired(schema);
  var names = Object.keys(props).filter(function (n) { return IsObject(props[n]); });
  var plan = { promptField: '', singleImage: '', multiImage: '', fields: [], required: required, props: props };

  var plain = names.filter(function (n) { return IsPlainString(props[n]); });
  plan.promptField = plain.filter(function (n) { return props[n].format === 'textarea'; })[0] ||
      plain.filter(function (n) { return PROMPT_NAME_HINT.test(n); })[0] ||
      plain.filter(function (n) { return PROMPT_FALLBACK_HINT.test(n); })[0] || '';

  plan.singleImage = names.filter(function (n) {
    return props[n].type === 'string' && props[n].format === 'file-image';
  })[0] || '';
  plan.multiImage = names.filter(function (n) {
    return props[n].type === 'array' && ItemsFormat(props[n]) === 'file-image';
  })[0] || '';

  // A "model" enumeration is chosen in the composer's header instead.
  plan.modelChoices = ModelChoices(schema);

  names.forEach(function (name) {
    if (name === plan.promptField || name === plan.singleImage || name === plan.multiImage) return;
    if (name === 'model' && plan.modelChoices) return;
    var prop = props[name];
    var field = {
      name: name,
      kind: FieldKind(prop),
      title: typeof prop.title === 'string' && prop.title ? prop.title : name,
      description: typeof prop.description === 'string' ? prop.description : '',
      required: !!required[name],
      hasDefault: prop.default !== undefined && prop.default !== null,
      defaultValue: prop.default,
      format: typeof prop.format === 'string' ? prop.format : ''
    };
    if (IsEnum(prop)) {
      field.values = prop.enum.slice();
      field.labels = EnumLabels(prop);
      field.emptyChoice = field.kind === 'select' && !field.required && !field.hasDefault;
    }
    if (field.kind === 'number') {
      field.integer = prop.type === 'integer';
      if (typeof prop.minimum === 'number') field.min = prop.minimum;
      if (typeof prop.maximum === 'number') field.max = prop.maximum;
    }
    if (field.kind === 'lines') {
      field.itemType = IsObject(prop.items) && typeof prop.items.type === 'string' ? prop.items.type : '';
    }
    plan.fields.push(field);
  });
  return plan;
}

// Converts what the user entered for a field (text of a box, a checked flag,
// the chosen enumeration value) into the input value; undefined means empty.
function FieldValue(field, raw) {
  if (raw === undefined || raw === null) return undefined;
  switch (field.kind) {
    case 'checkbox':
      return !!raw;
    case 'toggle':
    case 'select':
      return raw === '' ? undefined : raw;
    case 'number': {
      var text = String(raw).trim();
      if (!text) return undefined;
      var n = Number(text);
      if (!isFinite(n)) return text;  // the core's validator names the problem
      return field.integer ? Math.trunc(n) : n;
    }
    case 'lines': {
      var items = String(raw).split('\n').map(function (l) { return l.trim(); }).filter(Boolean);
      if (!items.length) return undefined;
      if (field.itemType === 'integer' || field.itemType === 'number') {
        return items.map(function (l) {
          var v = Number(l);
          if (!isFinite(v)) return l;
          return field.itemType === 'integer' ? Math.trunc(v) : v;
        });
      }
      return items;
    }
    default: {
      var s = String(raw);
      return s.trim() ? s : undefined;
    }
  }
}

// What a field holds before the user touches it: its schema default, in the
// form the field's control edits (one line per array element).
function InitialRaw(field) {
  if (!field.hasDefault) return field.kind === 'checkbox' ? false : '';
  if (field.kind === 'lines') return Array.isArray(field.defaultValue) ? field.defaultValue.join('\n') : '';
  return field.defaultValue;
}

// The raw value of a field: what the user entered, else its initial value.
function RawValue(values, field) {
  return values && Object.prototype.hasOwnProperty.call(values, field.name) ? values[field.name] : InitialRaw(field);
}

// The form's part of a task input: every non-empty field.
function FormInput(plan, values) {
  var input = {};
  plan.fields.forEach(function (field) {
    var v = FieldValue(field, RawValue(values, field));
    if (v !== undefined) input[field.name] = v;
  });
  return input;
}

function IsEmptyValue(v) {
  return v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0);
}

// Titles of the required properties that the final input leaves empty.
function MissingRequired(plan, input) {
  var missing = [];
  Object.keys(plan.required).forEach(function (name) {
    if (!IsEmptyValue(input[name])) return;
    var prop = plan.props[name];
    var title = IsObject(prop) && typeof prop.title === 'string' && prop.title ? prop.title : name;
    missing.push(title);
  });
  return missing;
}

// The model property's choices when the schema offers an enumeration for it.
function ModelChoices(schema) {
  var prop = SchemaProperties(schema).model;
  if (!IsObject(prop) || !IsEnum(prop)) return null;
  var labels = EnumLabels(prop);
  return prop.enum.map(function (v, i) { return { value: v, label: labels[i] }; });
}

var ASPECT_RATIOS = ['9:16', '16:9', '1:1', '4:3', '3:4'];
