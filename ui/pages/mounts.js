// Mounts: network mounts with their desired and actual state, the agent's error and polling;
// create them per type, mount, unmount, safe unmount, scan and delete; the rclone remotes.
import {append, busy, checkbox, clear, confirmAction, field, formatDuration, formatTime, h,
        messageLine, relative, section, select, table, uid} from '../dom.js';
import {del, get, patch, post, seg} from '../api.js';

const REFRESH_MS = 5000;

export function render(root) {
  const msg = messageLine();
  const {wrap, tbody} = table('Mounts', ['Name', 'Type', 'Source', 'Mount path', 'Wanted',
                                         'Attached', 'Agent error', 'Polling', 'Actions']);
  let timer = null;
  let stopped = false;
  const rowMsgs = new Map();
  const waits = new Map();  // safe-unmount waits typed, by mount id, kept across refreshes
  let busyRows = 0;
  const remotes = h('ul', {class: 'plain'});

  async function load() {
    if (busyRows) return;
    try {
      const {data} = await get('/api/mounts');
      msg.clear();
      fill(data.mounts || []);
    } catch (e) {
      msg.error(e);
    }
  }
  function schedule() {
    clearTimeout(timer);
    if (!stopped) timer = setTimeout(async () => { await load(); schedule(); }, REFRESH_MS);
  }

  function fill(list) {
    const focused = document.activeElement;
    const focusKey = focused && tbody.contains(focused) ? focused.dataset.key : null;
    clear(tbody);
    for (const m of list) tbody.append(row(m));
    if (!list.length) tbody.append(h('tr', {}, h('td', {colspan: '9', text: 'No mounts.'})));
    if (focusKey) tbody.querySelector(`[data-key="${CSS.escape(focusKey)}"]`)?.focus();
  }

  function source(m) {
    if (m.type === 'nfs') return `${m.nfsServer || ''}:${m.nfsPath || ''}`;
    if (m.type === 'smb') {
      return `//${m.smbServer || ''}/${m.smbShare || ''}` +
             (m.smbUsername ? ` as ${m.smbUsername}` : '');
    }
    return `${m.rcloneRemote || ''}:${m.rclonePath || ''}`;
  }

  function polling(m) {
    if (!m.pollingEnabled) return 'off';
    const parts = [`every ${formatDuration(m.pollingIntervalMs || 30000)}`];
    if (m.scanning) parts.push(`scanning since ${formatTime(m.currentScanStartedAt)}`);
    if (m.lastPolledScan) parts.push(`last ${formatTime(m.lastPolledScan)}`);
    if (m.lastScanDurationMs) parts.push(`took ${formatDuration(m.lastScanDurationMs)}`);
    if (m.nextScanAt) parts.push(`next ${relative(m.nextScanAt)}`);
    return parts.join('; ');
  }

  function row(m) {
    // The outcome of a row's last action outlives the refreshes of the table.
    if (!rowMsgs.has(m.id)) rowMsgs.set(m.id, messageLine());
    const rowMsg = rowMsgs.get(m.id);
    const base = `/api/mounts/${seg(m.id)}`;
    const key = (what) => `${m.id}:${what}`;
    const act = (label, fn, opts = {}) => {
      const b = h('button', {type: 'button', text: label, class: opts.danger ? 'danger' : null,
                             'data-key': key(label)});
      b.addEventListener('click', async () => {
        if (opts.confirm && !await confirmAction(...opts.confirm)) return;
        busyRows += 1;
        try {
          const {data} = await busy(b, () => fn(rowMsg), opts.busy);
          if (data && data.status === 'warning') rowMsg.warn(data.message);
          else if (opts.done) rowMsg.ok(opts.done(data));
        } catch (e) {
          rowMsg.error(e);
        } finally {
          busyRows -= 1;
        }
        load();
      });
      return b;
    };
    const timeoutId = uid('wait');
    const timeout = h('input', {type: 'number', min: '0', step: '1000',
                                value: waits.get(m.id) ?? '60000', class: 'short', id: timeoutId,
                                'data-key': key('timeout')});
    timeout.addEventListener('input', () => waits.set(m.id, timeout.value));
    const progress = h('progress', {max: '100', value: '0',
                                    'aria-label': `Waiting for ${m.name} to unmount`});
    progress.hidden = true;
    const safeUnmount = async () => {
      const limit = Number(timeout.value);
      const started = Date.now();
      progress.hidden = false;
      const tick = setInterval(() => {
        progress.value = limit > 0 ? Math.min(100, (100 * (Date.now() - started)) / limit) : 100;
      }, 250);
      try {
        return await post(`${base}/safe-unmount`, undefined, {query: {timeout: limit}});
      } finally {
        clearInterval(tick);
        progress.hidden = true;
      }
    };
    return h('tr', {},
             h('th', {scope: 'row', text: m.name}),
             h('td', {text: m.type}),
             h('td', {class: 'mono', text: source(m)}),
             h('td', {class: 'mono', text: m.mountPath}),
             h('td', {text: m.desiredMounted ? 'mounted' : 'unmounted'}),
             h('td', {}, h('span', {class: `badge ${m.mounted ? 'good' : 'idle'}`,
                                    text: m.mounted ? 'attached' : 'not attached'})),
             h('td', {class: 'error-text', text: m.error || ''}),
             h('td', {text: polling(m)}),
             h('td', {class: 'actions'},
               act('Mount', () => post(`${base}/mount`), {done: (d) => d.message}),
               act('Unmount', () => post(`${base}/unmount`), {done: (d) => d.message}),
               h('span', {class: 'group'},
                 h('label', {for: timeoutId, class: 'small', text: 'Wait (ms)'}), timeout,
                 act('Safe unmount', safeUnmount, {busy: 'Waiting…', done: (d) => d.message}),
                 progress),
               act('Scan now', () => post(`${base}/scan`), {busy: 'Scanning…',
                   done: (d) => `${d.message}: ${d.fileCount || 0} files.`}),
               act(m.pollingEnabled ? 'Stop polling' : 'Poll', () => patch(base, {
                 pollingEnabled: !m.pollingEnabled})),
               act('Delete…', () => del(base), {danger: true, busy: 'Deleting…',
                   confirm: ['Delete mount', `Delete the mount "${m.name}" (${m.mountPath})? ` +
                             'The agent is asked to unmount it first.', 'Delete mount']}),
               rowMsg.el));
  }

  async function loadRemotes(btn) {
    try {
      const {data} = await (btn ? busy(btn, () => get('/api/mounts/rclone/remotes'))
                                : get('/api/mounts/rclone/remotes'));
      clear(remotes);
      for (const r of data.remotes || []) {
        remotes.append(h('li', {}, h('span', {class: 'mono', text: r.name}), ` (${r.type})`));
      }
      if (!remotes.children.length) {
        remotes.append(h('li', {text: 'No remotes (or rclone\'s remote control does not ' +
                                      'answer).'}));
      }
      return data.remotes || [];
    } catch (e) {
      clear(remotes).append(h('li', {class: 'error-text', text: e.message}));
      return [];
    }
  }
  const remotesBtn = h('button', {type: 'button', text: 'Refresh remotes',
                                  onclick: () => loadRemotes(remotesBtn)});

  append(root, section('Configured mounts', msg.el, wrap), buildCreate(load),
         section('rclone remotes', remotes, remotesBtn));
  load().then(schedule);
  loadRemotes();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

const TYPE_FIELDS = {
  nfs: [['nfsServer', 'NFS server'], ['nfsPath', 'Exported path']],
  smb: [['smbServer', 'SMB server'], ['smbShare', 'Share'], ['smbUsername', 'User name'],
        ['smbPassword', 'Password', 'password'], ['smbDomain', 'Domain']],
  rclone: [['rcloneRemote', 'rclone remote'], ['rclonePath', 'Path in the remote']],
};

function buildCreate(reload) {
  const msg = messageLine();
  const name = field('Name');
  const type = select('Type', [['nfs', 'NFS'], ['smb', 'SMB'], ['rclone', 'rclone']]);
  const groups = {};
  const inputs = {};
  for (const [t, list] of Object.entries(TYPE_FIELDS)) {
    const fs = h('fieldset', {}, h('legend', {text: `${t.toUpperCase()} settings`}));
    for (const [k, label, kind] of list) {
      const f = field(label, {type: kind || 'text', autocomplete: kind ? 'new-password' : 'off'});
      inputs[k] = f.input;
      fs.append(f.row);
    }
    groups[t] = fs;
  }
  const options = field('Mount options');
  const enabled = checkbox('Mount now', {checked: true});
  const pollingOn = checkbox('Poll for changes');
  const interval = field('Polling interval (ms)', {type: 'number', min: '5000', step: '1000',
                                                   value: '30000', class: 'short'});
  const showType = () => {
    for (const [t, fs] of Object.entries(groups)) fs.hidden = t !== type.input.value;
  };
  type.input.addEventListener('change', showType);
  showType();
  const btn = h('button', {type: 'submit', text: 'Create mount'});
  const form = h('form', {'aria-label': 'New mount'},
                 h('div', {class: 'inline'}, name.row, type.row), ...Object.values(groups),
                 h('div', {class: 'inline'}, options.row, enabled.row, pollingOn.row,
                   interval.row), btn);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = {name: name.input.value, type: type.input.value,
                  enabled: enabled.input.checked, pollingEnabled: pollingOn.input.checked,
                  pollingIntervalMs: Number(interval.input.value) || 0};
    if (options.input.value) body.options = options.input.value;
    for (const [k] of TYPE_FIELDS[type.input.value]) {
      if (inputs[k].value) body[k] = inputs[k].value;
    }
    try {
      const {data} = await busy(btn, () => post('/api/mounts', body), 'Creating…');
      msg.ok(`Mount ${data.mount.name} created at ${data.mount.mountPath}.`);
      if (inputs.smbPassword) inputs.smbPassword.value = '';
      reload();
    } catch (e) {
      msg.error(e);
    }
  });
  return section('New mount', form, msg.el);
}
