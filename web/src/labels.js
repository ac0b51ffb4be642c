// Labels the page shows for the core's vocabularies. A value missing from a
// table is shown as it is (LabelOf), so a newer core never breaks the page.

var STATUS_LABELS = {
  held: 'Chưa chạy',
  submitting: 'Đang gửi',
  queued: 'Đang chờ',
  running: 'Đang chạy',
  done: 'Xong',
  failed: 'Lỗi',
  cancelled: 'Đã huỷ'
};

var TILE_STATE_LABELS = {
  ready: 'Sẵn sàng',
  needs_login: 'Cần đăng nhập',
  plugin_down: 'Plugin lỗi',
  unavailable: 'Không khả dụng',
  disabled: 'Đã tắt'
};

var PLUGIN_STATE_LABELS = {
  INSTALLED: 'Đã cài',
  STARTING: 'Đang khởi động',
  READY: 'Đang chạy',
  DEGRADED: 'Chập chờn',
  CRASHED: 'Bị sập',
  FAULTED: 'Hỏng (cần khởi động lại)',
  DISABLED: 'Đã tắt',
  STOPPED: 'Đang nghỉ',
  BROKEN: 'Lỗi manifest',
  CONFLICT: 'Xung đột'
};

var STAGE_LABELS = {
  queued: 'Xếp hàng',
  login: 'Đăng nhập',
  brain: 'Biên tập',
  submit: 'Gửi yêu cầu',
  render: 'Đang tạo',
  download: 'Tải về',
  postprocess: 'Hậu kỳ',
  done: 'Hoàn tất'
};

// Plugin states that turn the plugins chip red.
var BROKEN_PLUGIN_STATES = ['CRASHED', 'FAULTED', 'BROKEN', 'CONFLICT'];

function LabelOf(table, value) {
  if (value === undefined || value === null) return '';
  var key = String(value);
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

function IsActiveStatus(status) {
  return status === 'submitting' || status === 'queued' || status === 'running';
}

function IsTerminalStatus(status) {
  return status === 'done' || status === 'failed' || status === 'cancelled';
}
