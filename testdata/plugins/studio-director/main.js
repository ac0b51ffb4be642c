// studio-director: the studio suite's stand-in for the director plugin.
// The suite installs this folder as "kavo-kling". "kling.chat" answers
// with two scenes (the first on uploaded image 0, the second ending on
// image 1 when there are two) and a script; a request containing "#fail"
// is refused. The settings live in the process; the key is only ever
// shown masked.
'use strict';

const settings = { url: 'https://ai.example.test/v1', model: 'gpt-4o-mini', key: '' };

function requestOf(message) {
  const at = message.lastIndexOf('[YÊU CẦU]\n');
  return at >= 0 ? message.slice(at + '[YÊU CẦU]\n'.length) : message;
}

function info() {
  return { url: settings.url, model: settings.model, hasCustomKey: !!settings.key,
    maskedKey: settings.key ? settings.key.slice(0, 3) + '…' + settings.key.slice(-4) : '' };
}

require('../studio-lab/lab.js').Run(__dirname, {
  'kling.chat': (p) => {
    const message = String(p.message || '');
    const request = requestOf(message);
    if (request.includes('#fail')) {
      throw { code: -32099, message: 'director_refused', userMessage: 'Đạo diễn AI từ chối yêu cầu' };
    }
    if (request.startsWith('Kiểm tra kết nối')) return { reply: 'OK, ' + settings.model, scenes: [], script: '' };
    const images = Array.isArray(p.images) ? p.images : [];
    const topic = request.trim();
    const scenes = [
      Object.assign({ text: 'Cảnh 1: Mở đầu về ' + topic }, images.length ? { startImage: 0 } : {}),
      Object.assign({ prompt: 'Cảnh 2: Kết thúc về ' + topic }, images.length > 1 ? { tailImage: 1 } : {}),
    ];
    return { reply: 'Đã viết 2 cảnh cho ' + (p.engine || '?'), scenes,
      script: scenes.map((s) => s.text || s.prompt).join('\n\n') };
  },
  'kling.director_info': () => info(),
  'kling.settings': (p) => {
    if (typeof p.directorUrl === 'string') settings.url = p.directorUrl;
    if (typeof p.directorModel === 'string') settings.model = p.directorModel;
    if (typeof p.directorApiKey === 'string' && p.directorApiKey) settings.key = p.directorApiKey;
    return Object.assign(info(), { ok: true, message: 'Đã lưu cài đặt Đạo diễn AI' });
  },
});
