// Inline vector icons (24×24, stroked). Unknown names fall back to a dot, so
// a plugin's icon word never breaks the page.

var ICON_PATHS = {
  menu: 'M4 6h16M4 12h16M4 18h16',
  studio: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
  library: 'M4 5h16v14H4zM4 15l4-4 4 4 3-3 5 5M15 9.5a1.5 1.5 0 1 0 0-.01',
  store: 'M4 9l1.5-5h13L20 9M4 9v11h16V9M4 9h16M9 20v-6h6v6',
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21c1-4 4.5-6 8-6s7 2 8 6',
  image: 'M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15 9.5a1.5 1.5 0 1 0 0-.01',
  video: 'M3 6h13v12H3zM16 10l5-3v10l-5-3',
  audio: 'M9 18V6l11-2v12M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0zM20 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z',
  mic: 'M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
  file: 'M6 3h8l4 4v14H6zM14 3v4h4',
  text: 'M5 6h14M5 10h14M5 14h10M5 18h8',
  play: 'M7 5l12 7-12 7z',
  stop: 'M6 6h12v12H6z',
  pause: 'M7 5h3v14H7zM14 5h3v14h-3z',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  retry: 'M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7',
  broom: 'M14 4l6 6M12 8l4 4-6 8H4v-6z',
  search: 'M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM20 20l-4-4',
  upload: 'M12 16V4M7 9l5-5 5 5M4 16v4h16v-4',
  download: 'M12 4v12M7 11l5 5 5-5M4 20h16',
  open: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  close: 'M6 6l12 12M18 6L6 18',
  check: 'M5 12l5 5L20 7',
  plus: 'M12 5v14M5 12h14',
  chevronLeft: 'M15 5l-7 7 7 7',
  chevronRight: 'M9 5l7 7-7 7',
  chevronDown: 'M5 9l7 7 7-7',
  chevronUp: 'M5 15l7-7 7 7',
  log: 'M5 4h14v16H5zM8 8h8M8 12h8M8 16h5',
  alert: 'M12 3l9 16H3zM12 10v4M12 17v.01',
  wand: 'M4 20L16 8M14 4l1 2 2 1-2 1-1 2-1-2-2-1 2-1zM19 11l.7 1.3L21 13l-1.3.7L19 15l-.7-1.3L17 13l1.3-.7z',
  cards: 'M4 5h16v6H4zM4 14h16v6H4z',
  login: 'M10 17l5-5-5-5M15 12H3M14 4h6v16h-6',
  reference: 'M4 5h10v10H4zM10 9h10v10H10z',
  hold: 'M12 7v5l3 2M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z',
  template: 'M5 4h14v4H5zM5 11h6v9H5zM14 11h5v9h-5z',
  dot: 'M12 12h.01',
  spark: 'M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z',
  merge: 'M6 4v6a6 6 0 0 0 6 6h6M15 13l3 3-3 3M6 20v-4',
  folder: 'M3 6h7l2 2h9v11H3z',
  settings: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-1-3-2 .2-1.4-1.4L16.8 5 14 4l-1 2h-2L10 4 7.2 5l.2 1.8L6 8.2 4 8 3 11l2 1-2 1 1 3 2-.2 1.4 1.4-.2 1.8 2.8 1 1-2h2l1 2 2.8-1-.2-1.8 1.4-1.4 2 .2 1-3z',
  lock: 'M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3',
  rotate: 'M4 12a8 8 0 0 1 13.7-5.6L20 8.7M20 4v4.7h-4.7M20 12a8 8 0 0 1-13.7 5.6L4 15.3M4 20v-4.7h4.7',
  chat: 'M4 5h16v11H9l-5 4z',
  send: 'M4 12l16-8-6 16-2.5-6.5z',
  minus: 'M5 12h14',
  eye: 'M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12zM12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z'
};

// Words a plugin may use for a tile's icon, mapped onto ours.
var ICON_ALIASES = {
  voice: 'mic', speech: 'mic', tts: 'mic', music: 'audio', sound: 'audio', photo: 'image', picture: 'image',
  movie: 'video', film: 'video', clip: 'video', camera: 'video', test: 'spark'
};

var SVG_NS = 'http://www.w3.org/2000/svg';

function IconName(name) {
  var key = String(name || '');
  if (Object.prototype.hasOwnProperty.call(ICON_PATHS, key)) return key;
  if (Object.prototype.hasOwnProperty.call(ICON_ALIASES, key)) return ICON_ALIASES[key];
  return '';
}

function Icon(name, className) {
  var svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'icon' + (className ? ' ' + className : ''));
  svg.setAttribute('aria-hidden', 'true');
  var path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', ICON_PATHS[IconName(name) || 'dot']);
  svg.appendChild(path);
  return svg;
}

// The icon of a tool: its own icon word when we know it, else its type's.
function ToolIcon(tile) {
  return IconName(tile && tile.icon) || IconName(tile && tile.type) || 'spark';
}
