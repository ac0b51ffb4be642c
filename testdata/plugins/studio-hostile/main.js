// A studio-lab plugin whose every text is markup (the manifest's names,
// titles, labels, chips, error text and output file names, and its panel's
// view), for the studio's test that plugin strings render as text.
// Installed beside studio-lab.
'use strict';

const mark = (where) => '<img src=x onerror="window.__pwned=\'' + where + '\'">';

require('../studio-lab/lab.js').Run(__dirname, {
  'hostile.panel': () => ({
    title: mark('view-title'),
    description: '<script>window.__pwned="view-desc"</script>',
    blocks: [
      { type: 'text', text: mark('text') },
      { type: mark('type') },
      { type: 'select', label: mark('select'), help: mark('help'), value: 'a',
        options: [{ value: 'a', label: mark('option') }], action: { method: 'hostile.act' } },
      { type: 'table', columns: [mark('column')], rows: [{ cells: [mark('cell'), { text: mark('cell-text'), badge: '"><b>x', sub: mark('sub') }],
        actions: [{ label: mark('row-action'), style: '"><b>', title: mark('title'), method: 'hostile.act' }] }] },
      { type: 'table', rows: [], empty: mark('empty') },
      { type: 'actions', items: [{ label: mark('action'), method: 'hostile.act', done: mark('done') }] },
    ],
  }),
  'hostile.act': () => ({ ok: false, message: mark('result') }),
});
