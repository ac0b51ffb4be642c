// studio-desk: a test plugin with panels for the studio's browser suite.
// "desk.accounts" is an accounts panel whose actions (add with a prompt,
// use through a select, remove with a confirmation, a refused action)
// change the plugin's state; "desk.broken" returns a malformed view and
// "desk.down" fails.
'use strict';

const accounts = [{ name: 'an@desk', plan: 'Pro', credits: 120 }];
let current = 'an@desk';

function view() {
  return {
    title: 'Tài khoản Desk',
    description: 'Quản lý tài khoản dùng cho Ảnh Desk',
    blocks: [
      { type: 'text', text: 'Đang dùng: ' + (current || 'chưa chọn') },
      { type: 'text', text: 'Số dư được cập nhật mỗi lần mở bảng', muted: true },
      {
        type: 'select', label: 'Tài khoản mặc định', value: current, help: 'Dùng cho các job mới',
        options: accounts.map((a) => ({ value: a.name, label: a.name })),
        action: { method: 'desk.use', param: 'name', done: 'Đã đổi tài khoản' },
      },
      {
        type: 'table', columns: ['Tài khoản', 'Gói', 'Tín dụng'], empty: 'Chưa có tài khoản nào',
        rows: accounts.map((a) => ({
          cells: [{ text: a.name, sub: a.name === current ? 'đang dùng' : '' }, { text: a.plan, badge: a.plan === 'Pro' ? 'ok' : 'warn' }, a.credits],
          actions: [{ label: 'Xoá', style: 'danger', method: 'desk.remove', params: { name: a.name },
            confirm: 'Xoá tài khoản ' + a.name + '?', busy: 'Đang xoá…' }],
        })),
      },
      {
        type: 'actions', items: [
          { label: 'Thêm tài khoản', style: 'primary', method: 'desk.add', prompt: { param: 'name', label: 'Tên tài khoản', default: 'moi@desk' },
            busy: 'Đang thêm…', done: 'Đã thêm tài khoản' },
          { label: 'Thử lỗi', method: 'desk.fail' },
        ],
      },
    ],
  };
}

require('../studio-lab/lab.js').Run(__dirname, {
  'desk.accounts': () => view(),
  'desk.add': (p) => {
    const name = String(p.name || '').trim();
    if (!name) return { ok: false, message: 'Tên tài khoản trống' };
    accounts.push({ name, plan: 'Free', credits: 0 });
    return { ok: true };
  },
  'desk.use': (p) => {
    current = String(p.name || '');
    return {};
  },
  'desk.remove': (p) => {
    const i = accounts.findIndex((a) => a.name === p.name);
    if (i >= 0) accounts.splice(i, 1);
    if (current === p.name) current = '';
    return { ok: true, message: 'Đã xoá ' + p.name };
  },
  'desk.fail': () => ({ ok: false, message: 'Máy chủ tài khoản từ chối' }),
  'desk.broken': () => ({ title: 'Hỏng', blocks: 'không phải danh sách' }),
  'desk.down': () => {
    throw { code: -32099, message: 'desk_down', userMessage: 'Máy chủ tài khoản đang bảo trì' };
  },
});
