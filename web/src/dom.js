// Element building. Every text from the core or a plugin goes in through
// textContent or an attribute value, never as markup.

// El('button', {className: 'btn', text: 'Chạy', title: '…', onclick: fn,
//   attrs: {'data-id': id}}, [children]).
function El(tag, props, children) {
  var el = document.createElement(tag);
  if (props) {
    Object.keys(props).forEach(function (key) {
      var v = props[key];
      if (v === undefined || v === null || v === false) return;
      if (key === 'text') el.textContent = String(v);
      else if (key === 'className') el.className = v;
      else if (key === 'attrs') Object.keys(v).forEach(function (a) { if (v[a] !== null && v[a] !== undefined) el.setAttribute(a, String(v[a])); });
      else if (key.indexOf('on') === 0 && typeof v === 'function') el.addEventListener(key.slice(2), v);
      else if (key in el) el[key] = v;
      else el.setAttribute(key, String(v));
    });
  }
  AppendChildren(el, children);
  return el;
}

function AppendChildren(el, children) {
  if (children === undefined || children === null) return el;
  if (!Array.isArray(children)) children = [children];
  children.forEach(function (c) {
    if (c === undefined || c === null || c === false) return;
    el.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  });
  return el;
}

function Clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// Replaces an element's children at once.
function Fill(el, children) {
  Clear(el);
  return AppendChildren(el, children);
}

function ElementById(id) { return document.getElementById(id); }

function Show(el, on) {
  el.hidden = !on;
}

// A button with an icon and an optional text.
function IconButton(icon, text, props) {
  var p = props || {};
  var cls = 'btn' + (p.variant ? ' btn-' + p.variant : '') + (text ? '' : ' btn-icon') + (p.className ? ' ' + p.className : '');
  var el = El('button', { type: 'button', className: cls, title: p.title || text || '', onclick: p.onclick, disabled: p.disabled,
    attrs: p.attrs }, [icon ? Icon(icon) : null, text ? El('span', { text: text }) : null]);
  if (!text && p.title) el.setAttribute('aria-label', p.title);
  return el;
}

function Confirm(text) {
  return window.confirm(text);
}
