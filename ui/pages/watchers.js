// Watchers: the watched directories with their scan status; create, change interval, enable or
// disable, scan, reset and delete them.
import {append, busy, checkbox, clear, confirmAction, field, formatTime, h, messageLine,
        relative, section, table} from '../dom.js';
import {del, get, post, put, seg} from '../api.js';

const REFRESH_MS = 5000;

export function render(root) {
  const msg = messageLine();
  const {wrap, tbody} = table('Watchers', ['Path', 'Id', 'Enabled', 'State', 'Last scan',
                                           'Files', 'Next scan', 'Interval (ms)', 'Actions']);
  // Interval texts being typed, by watcher id, so that a refresh keeps them.
  const drafts = new Map();
  const scanAll = h('button', {type: 'button', text: 'Scan all'});
  const resetAll = h('button', {type: 'button', class: 'danger', text: 'Reset all…'});
  const allMsg = messageLine();
  let timer = null;
  let stopped = false;
  const rowMsgs = new Map();

  async function load() {
    try {
      const {data} = await get('/api/watchers');
      msg.clear();
      fill(data.watchers || []);
    } catch (e) {
      msg.error(e);
    }
  }

  function schedule() {
    clearTimeout(timer);
    if (!stopped) timer = setTimeout(async () => { await load(); schedule(); }, REFRESH_MS);
  }

  function fill(list) {
    // Keep the keyboard where it was across the refresh.
    const focused = document.activeElement;
    const focusKey = focused && tbody.contains(focused) ? focused.dataset.key : null;
    clear(tbody);
    list.sort((a, b) => a.path.localeCompare(b.path) || a.id.localeCompare(b.id));
    for (const w of list) tbody.append(row(w));
    if (!list.length) tbody.append(h('tr', {}, h('td', {colspan: '9', text: 'No watchers.'})));
    if (focusKey) tbody.querySelector(`[data-key="${CSS.escape(focusKey)}"]`)?.focus();
  }

  function row(w) {
    // The outcome of a row's last action outlives the refreshes of the table.
    if (!rowMsgs.has(w.id)) rowMsgs.set(w.id, messageLine());
    const rowMsg = rowMsgs.get(w.id);
    const key = (what) => `${w.id}:${what}`;
    const interval = h('input', {type: 'number', min: '5000', step: '1000', class: 'short',
                                 'aria-label': `Interval of ${w.path} in milliseconds`,
                                 value: drafts.get(w.id) ?? w.intervalMs,
                                 'data-key': key('interval')});
    interval.addEventListener('input', () => drafts.set(w.id, interval.value));
    const act = (label, fn, opts = {}) => {
      const b = h('button', {type: 'button', text: label, class: opts.danger ? 'danger' : null,
                             'data-key': key(label)});
      b.addEventListener('click', async () => {
        if (opts.confirm && !await confirmAction(...opts.confirm)) return;
        try {
          const {data} = await busy(b, fn, opts.busy);
          if (opts.done) rowMsg.ok(opts.done(data));
          await load();
        } catch (e) {
          rowMsg.error(e);
        }
      });
      return b;
    };
    const base = `/api/watchers/${seg(w.id)}`;
    const state = w.isScanning ? 'scanning' : (w.active ? 'polling' : 'idle');
    const next = w.enabled && w.active && w.lastScan ? relative(w.lastScan + w.intervalMs) : '—';
    return h('tr', {},
             h('th', {scope: 'row', class: 'mono', text: w.path}),
             h('td', {class: 'mono', text: w.id}),
             h('td', {text: w.enabled ? 'yes' : 'no'}),
             h('td', {}, h('span', {class: `badge ${state}`, text: state})),
             h('td', {text: formatTime(w.lastScan)}),
             h('td', {text: String(w.fileCount)}),
             h('td', {text: next}),
             h('td', {}, interval,
               act('Set', async () => {
                 const r = await put(base, {intervalMs: Number(interval.value)});
                 drafts.delete(w.id);
                 return r;
               }, {done: (d) => `Interval is ${d.intervalMs} ms.`})),
             h('td', {class: 'actions'},
               act('Scan now', () => post(`${base}/scan`), {busy: 'Scanning…',
                   done: (d) => `${d.message}: ${d.fileCount} files.`}),
               act(w.enabled ? 'Disable' : 'Enable', () => put(base, {enabled: !w.enabled})),
               act('Reset…', () => post(`${base}/reset`), {danger: true, busy: 'Resetting…',
                   confirm: ['Reset watcher', `Reset "${w.path}": its remembered files are ` +
                             'forgotten, the file-events stream is emptied and every file of ' +
                             'this watcher is announced again.', 'Reset'],
                   done: (d) => `${d.message}: ${d.fileCount} files.`}),
               act('Delete…', () => del(base), {danger: true,
                   confirm: ['Delete watcher', `Stop watching "${w.path}" and delete the ` +
                             'watcher? Its files stay on disk.', 'Delete watcher']}),
               rowMsg.el));
  }

  scanAll.addEventListener('click', async () => {
    try {
      const {data} = await busy(scanAll, () => post('/api/watchers/scan-all'), 'Scanning…');
      allMsg.ok(`${data.message}: ${data.totalFiles} files.`);
      load();
    } catch (e) {
      allMsg.error(e);
    }
  });
  resetAll.addEventListener('click', async () => {
    if (!await confirmAction('Reset all watchers', 'Empty the file-events stream, announce ' +
                             'every file of every enabled watcher again and republish all ' +
                             'metadata events?', 'Reset all')) return;
    try {
      const {data} = await busy(resetAll, () => post('/api/watchers/reset-all'), 'Resetting…');
      allMsg.ok(`${data.message}: ${data.totalFiles} files, ${data.republishedEvents} ` +
                'metadata events republished.');
      load();
    } catch (e) {
      allMsg.error(e);
    }
  });

  append(root,
         section('Watched directories', h('div', {class: 'toolbar'}, scanAll, resetAll),
                 allMsg.el, msg.el, wrap),
         buildCreate(load));
  load().then(schedule);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

function buildCreate(reload) {
  const msg = messageLine();
  const path = field('Directory', {class: 'mono', placeholder: '/files/tv'});
  const interval = field('Interval (ms)', {type: 'number', min: '5000', step: '1000',
                                           value: '30000', class: 'short'});
  const enabled = checkbox('Enabled', {checked: true});
  const btn = h('button', {type: 'submit', text: 'Create watcher'});
  const form = h('form', {class: 'inline', 'aria-label': 'New watcher'}, path.row, interval.row,
                 enabled.row, btn);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      const {data} = await busy(btn, () => post('/api/watchers', {
        path: path.input.value, intervalMs: Number(interval.input.value) || 0,
        enabled: enabled.input.checked}));
      msg.ok(`Watcher ${data.id} created for ${data.path}.`);
      path.input.value = '';
      reload();
    } catch (e) {
      msg.error(e);
    }
  });
  return section('New watcher', form, msg.el);
}
