// The page's frame: top bar with status chips, sidebar (collapsible, a
// drawer on narrow screens), the Studio view's three columns, the library
// view and the activity log.

var Ui = {};  // element references, filled by BuildLayout

function BuildLayout() {
  var app = ElementById('app');
  Ui.menuButton = IconButton('menu', '', { title: 'Menu', className: 'menu-btn', onclick: ToggleSidebar });
  Ui.pluginsChip = El('span', { className: 'chip', id: 'chip-plugins' });
  Ui.runningChip = El('span', { className: 'chip chip-running', id: 'chip-running', hidden: true });
  Ui.versionChip = El('span', { className: 'chip chip-version', id: 'chip-version', text: 'v…' });
  Ui.projectSlot = El('div', { className: 'topbar-slot', id: 'project-slot' });
  Ui.engineSlot = El('div', { className: 'topbar-slot', id: 'engine-slot' });
  var topbar = El('header', { className: 'topbar' }, [
    Ui.menuButton,
    El('div', { className: 'brand' }, [El('span', { className: 'mark', text: 'K' }), El('span', { className: 'brand-title', text: 'Kavo Media Studio' })]),
    Ui.projectSlot, Ui.engineSlot,
    El('div', { className: 'topbar-chips' }, [Ui.pluginsChip, Ui.runningChip, Ui.versionChip])
  ]);

  Ui.navStudioCount = El('span', { className: 'nav-count', id: 'count-studio', text: '0' });
  Ui.navLibraryCount = El('span', { className: 'nav-count', id: 'count-library', text: '0' });
  Ui.navStudio = NavItem('studio', 'studio', 'Studio', Ui.navStudioCount);
  Ui.navLibrary = NavItem('library', 'library', 'Thư viện', Ui.navLibraryCount);
  Ui.sidebarExtra = El('div', { className: 'nav-extra', id: 'sidebar-extra' });
  Ui.sidebar = El('nav', { className: 'sidebar', id: 'sidebar', attrs: { 'aria-label': 'Điều hướng' } }, [
    Ui.navStudio, Ui.navLibrary, Ui.sidebarExtra,
    El('div', { className: 'nav-spacer' }),
    IconButton('chevronLeft', 'Thu gọn', { className: 'nav-collapse', title: 'Thu gọn / mở rộng thanh bên', onclick: ToggleMini })
  ]);
  Ui.backdrop = El('div', { className: 'drawer-backdrop', hidden: true, onclick: CloseDrawer });

  Ui.queue = El('aside', { className: 'col queue', id: 'queue', attrs: { 'aria-label': 'Hàng đợi' } });
  Ui.composer = El('section', { className: 'col composer', id: 'composer', attrs: { 'aria-label': 'Soạn task' } });
  Ui.preview = El('aside', { className: 'col preview', id: 'preview', attrs: { 'aria-label': 'Xem trước' } });
  Ui.studioView = El('section', { className: 'view studio-view', id: 'view-studio' }, [Ui.queue, Ui.composer, Ui.preview]);
  Ui.libraryView = El('section', { className: 'view library-view', id: 'view-library', hidden: true });
  Ui.log = BuildLog();
  Ui.main = El('main', { className: 'main' }, [Ui.studioView, Ui.libraryView, Ui.log]);

  // Beside the boot line, which stays until ShowFrame.
  AppendChildren(app, [topbar, Ui.sidebar, Ui.backdrop, Ui.main]);
  Ui.toasts = ElementById('toasts');
  ApplyChromeClasses();
}

// Ends the boot screen (idempotent): the boot line goes, the frame shows and
// the first render runs in the same animation frame.
function ShowFrame() {
  if (!document.body.classList.contains('booting')) return;
  var boot = ElementById('boot');
  if (boot) boot.remove();
  document.body.classList.remove('booting');
  ResumeRendering();
}

function NavItem(view, icon, text, count) {
  return El('button', { type: 'button', className: 'nav-item', title: text, attrs: { 'data-view': view },
    onclick: function () { SetView(view); CloseDrawer(); } }, [Icon(icon), El('span', { className: 'nav-text', text: text }), count]);
}

function NarrowScreen() {
  return window.matchMedia('(max-width: 900px)').matches;
}

function ToggleSidebar() {
  if (NarrowScreen()) {
    var open = !document.body.classList.contains('drawer-open');
    document.body.classList.toggle('drawer-open', open);
    Show(Ui.backdrop, open);
  } else {
    ToggleMini();
  }
}

function CloseDrawer() {
  document.body.classList.remove('drawer-open');
  Show(Ui.backdrop, false);
}

function ToggleMini() {
  App.ui.sidebarMini = !App.ui.sidebarMini;
  SaveUi();
  ApplyChromeClasses();
}

function SetView(view) {
  App.ui.view = view === 'library' ? 'library' : 'studio';
  SaveUi();
  ApplyChromeClasses();
  Invalidate('library');
}

function ApplyChromeClasses() {
  document.body.classList.toggle('sidebar-mini', !!App.ui.sidebarMini);
  document.body.classList.toggle('queue-collapsed', !!App.ui.queueCollapsed);
  var library = App.ui.view === 'library';
  Show(Ui.studioView, !library);
  Show(Ui.libraryView, library);
  Ui.navStudio.classList.toggle('active', !library);
  Ui.navLibrary.classList.toggle('active', library);
}

// Status chips and sidebar counts.
function RenderChrome() {
  var plugins = App.plugins;
  var broken = plugins.some(function (p) { return BROKEN_PLUGIN_STATES.indexOf(p.state) >= 0; });
  var ready = plugins.filter(function (p) {
    return p.enabled && p.state !== 'DISABLED' && BROKEN_PLUGIN_STATES.indexOf(p.state) < 0;
  }).length;
  Ui.pluginsChip.textContent = ready > 0 ? ready + ' plugin sẵn sàng' : 'Chưa có plugin';
  Ui.pluginsChip.className = 'chip ' + (broken ? 'chip-bad' : ready > 0 ? 'chip-good' : 'chip-idle');
  if (broken) {
    Ui.pluginsChip.title = plugins.filter(function (p) { return BROKEN_PLUGIN_STATES.indexOf(p.state) >= 0; })
        .map(function (p) { return p.name + ': ' + LabelOf(PLUGIN_STATE_LABELS, p.state); }).join('\n');
  } else {
    Ui.pluginsChip.title = '';
  }
  var running = App.tasks.filter(function (t) { return t.status === 'running'; }).length;
  Ui.runningChip.textContent = running + ' đang chạy';
  Show(Ui.runningChip, running > 0);
  var pending = App.tasks.filter(function (t) { return t.status === 'held' || IsActiveStatus(t.status); }).length;
  Ui.navStudioCount.textContent = String(pending);
  Ui.navLibraryCount.textContent = String(LibraryFiles().length);
  if (App.health) Ui.versionChip.textContent = 'v' + App.health.version + ' · ' + App.health.updatedAt;
  Ui.versionChip.classList.toggle('chip-bad', !App.coreReachable);
}
