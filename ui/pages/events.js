// Events: a live tail of file events and metadata events from the service's event stream, with
// pause, filters and a marker where a stream was reset.
import {append, checkbox, clear, field, h, messageLine, section, select, table} from '../dom.js';
import {get} from '../api.js';

const KEEP = 5000; // events kept in memory
const SHOW = 200;  // rows drawn (the newest that pass the filters)

// Event names the stream sends: the file events and the keyspace events of metadata keys.
const TYPES = ['add', 'change', 'delete', 'reset', 'set', 'del', 'expired', 'evicted', 'expire',
               'persist', 'rename_from', 'rename_to', 'append', 'incrby', 'incrbyfloat',
               'setrange', 'hset', 'hdel', 'sadd', 'srem', 'spop', 'lpush', 'rpush', 'lpop',
               'rpop', 'lset', 'ltrim', 'zadd', 'zrem', 'xadd', 'xtrim', 'xdel', 'new',
               'copy_to', 'move_from', 'move_to', 'restore', 'message'];

export function render(root) {
  const st = {events: [], pending: [], paused: false, dropped: 0, source: null,
              retryTimer: null, stopped: false, seen: new Set(), lastId: '', frame: 0};
  const status = h('p', {class: 'stream-status', role: 'status', 'aria-live': 'polite'});
  const msg = messageLine();
  const fileBox = checkbox('File events', {checked: true});
  const metaBox = checkbox('Metadata events', {checked: true});
  const startSel = select('Start', [['live', 'With new events'],
                                    ['beginning', 'From the start of the streams']]);
  const typeSel = select('Type', [['', 'All types']]);
  const pathFilter = field('Path or key contains', {type: 'search', class: 'mono'});
  const pause = h('button', {type: 'button', 'aria-pressed': 'false', text: 'Pause'});
  const clearBtn = h('button', {type: 'button', text: 'Clear list'});
  const counts = h('p', {class: 'pageinfo', 'aria-live': 'off'});
  const {wrap, tbody} = table('Events, newest first', ['Time', 'Stream', 'Type', 'Path or key',
                                                       'Details']);

  const draw = () => {
    if (st.frame) return;
    st.frame = requestAnimationFrame(() => {
      st.frame = 0;
      redraw();
    });
  };

  function matches(ev) {
    if (ev.marker) return true;
    if (typeSel.input.value && ev.type !== typeSel.input.value) return false;
    const f = pathFilter.input.value;
    return !f || ev.where.includes(f);
  }

  function redraw() {
    clear(tbody);
    let shown = 0;
    for (let i = st.events.length - 1; i >= 0 && shown < SHOW; i -= 1) {
      const ev = st.events[i];
      if (!matches(ev)) continue;
      shown += 1;
      if (ev.marker) {
        tbody.append(h('tr', {class: 'marker'},
                       h('td', {class: 'nowrap', text: new Date(ev.at).toLocaleTimeString()}),
                       h('td', {colspan: '4'}, h('strong', {text: 'Stream reset. '}),
                         ev.text)));
        continue;
      }
      tbody.append(h('tr', {},
                     h('td', {class: 'nowrap', text: new Date(ev.at).toLocaleTimeString()}),
                     h('td', {text: ev.stream}),
                     h('td', {}, h('span', {class: `badge ev-${ev.type}`, text: ev.type})),
                     h('td', {class: 'mono', text: ev.where}),
                     h('td', {class: 'mono', text: ev.details})));
    }
    if (!shown) tbody.append(h('tr', {}, h('td', {colspan: '5', text: 'No events yet.'})));
    counts.textContent = `${st.events.length} events kept` +
        (st.dropped ? ` (${st.dropped} older ones dropped)` : '') +
        (st.paused ? `; paused, ${st.pending.length} waiting` : '') +
        `; showing the newest ${shown} that match.`;
  }

  function add(ev) {
    if (ev.type && !st.seen.has(ev.type)) {
      st.seen.add(ev.type);
      typeSel.input.append(h('option', {value: ev.type, text: ev.type}));
    }
    if (st.paused) {
      st.pending.push(ev);
      if (st.pending.length > KEEP) st.pending.shift();
    } else {
      st.events.push(ev);
    }
    if (st.events.length > KEEP) {
      st.dropped += st.events.length - KEEP;
      st.events.splice(0, st.events.length - KEEP);
    }
    draw();
  }

  function fromData(type, data, stream) {
    if (type === 'reset') {
      const what = data.watcherId ? `watcher ${data.watcherId}` : (data.stream || stream || '');
      return {marker: true, at: Date.now(), type,
              text: `The ${what ? `${what} ` : ''}events start over from here (the service ` +
                    'emptied and rebuilt the stream); earlier rows may no longer hold.'};
    }
    if ('key' in data || stream === 'meta') {
      const details = [data.hashId ? `record ${data.hashId}` : '',
                       data.property ? `property ${data.property}` : ''].filter(Boolean);
      return {at: Number(data.ts) || Date.now(), stream: 'meta', type, where: data.key || '',
              details: details.join(', ')};
    }
    const details = [];
    if (data.size !== undefined) details.push(`${data.size} bytes`);
    if (data.midhash256) details.push(`midhash ${String(data.midhash256).slice(0, 16)}…`);
    if (data.watcherId) details.push(`watcher ${data.watcherId}`);
    return {at: Number(data.timestamp) || Date.now(), stream: 'file', type,
            where: data.path || '', details: details.join(', ')};
  }

  function streams() {
    return [fileBox.input.checked ? 'file' : '', metaBox.input.checked ? 'meta' : '']
        .filter(Boolean).join(',');
  }

  function connect() {
    disconnect();
    const which = streams();
    if (!which) {
      status.textContent = 'Not following any stream.';
      return;
    }
    status.textContent = 'Connecting…';
    // Both: the service's default, every stream it serves (without file watching it has no
    // file events).
    const both = which === 'file,meta';
    const q = new URLSearchParams();
    if (!both) q.set('streams', which);
    // From the start: the first position of each stream (the browser's own reconnects resume
    // from the last id it saw instead).
    if (startSel.input.value === 'beginning') {
      q.set('since', which.split(',').map((n) => `${n}-0-0`).join('.'));
    }
    const url = `/api/events/stream${q.toString() ? `?${q}` : ''}`;
    const es = new EventSource(url);
    st.source = es;
    es.addEventListener('open', () => {
      status.textContent = both ? 'Live: following every event stream the service serves.'
                                : `Live: following ${which} events.`;
      status.className = 'stream-status good';
      msg.clear();
    });
    const onEvent = (ev) => {
      st.lastId = ev.lastEventId;
      let data = {};
      try {
        data = JSON.parse(ev.data);
      } catch {
        data = {raw: ev.data};
      }
      add(fromData(ev.type === 'message' ? (data.type || 'message') : ev.type, data));
    };
    for (const t of TYPES) es.addEventListener(t, onEvent);
    es.addEventListener('error', () => {
      if (st.source !== es) return;
      if (es.readyState === EventSource.CONNECTING) {
        // The browser reconnects by itself and resumes after the last id it saw.
        status.textContent = 'Connection lost; reconnecting (resuming where it stopped)…';
        status.className = 'stream-status bad';
        return;
      }
      es.close();
      st.source = null;
      diagnose(url);
    });
  }

  // The stream was refused: find out why.
  async function diagnose(url) {
    const ctl = new AbortController();
    try {
      const res = await fetch(url, {signal: ctl.signal, cache: 'no-store'});
      const text = res.ok ? '' : (await res.text()).trim();
      ctl.abort();
      let message = text;
      try {
        message = JSON.parse(text).message || text;
      } catch {
        // plain text
      }
      msg.error(`The event stream answered ${res.status}: ${message || res.statusText}`);
      if (res.status === 400) {
        // The request itself is refused (a stream that is not served): asking again is no use.
        status.textContent = 'Not connected.';
        status.className = 'stream-status bad';
        return;
      }
    } catch (e) {
      if (e.name !== 'AbortError') msg.error(`The event stream cannot be reached: ${e.message}`);
    }
    status.textContent = 'Disconnected; trying again in 5 s.';
    status.className = 'stream-status bad';
    st.retryTimer = setTimeout(() => { if (!st.stopped) connect(); }, 5000);
  }

  function disconnect() {
    if (st.source) st.source.close();
    st.source = null;
    clearTimeout(st.retryTimer);
  }

  pause.addEventListener('click', () => {
    st.paused = !st.paused;
    pause.textContent = st.paused ? 'Resume' : 'Pause';
    pause.setAttribute('aria-pressed', String(st.paused));
    if (!st.paused) {
      st.events.push(...st.pending);
      st.pending = [];
    }
    draw();
  });
  clearBtn.addEventListener('click', () => {
    st.events = [];
    st.pending = [];
    st.dropped = 0;
    draw();
  });
  fileBox.input.addEventListener('change', connect);
  startSel.input.addEventListener('change', connect);
  metaBox.input.addEventListener('change', connect);
  typeSel.input.addEventListener('change', draw);
  pathFilter.input.addEventListener('input', draw);

  append(root,
         section('Live events', status, msg.el,
                 h('div', {class: 'toolbar'}, fileBox.row, metaBox.row, startSel.row, typeSel.row,
                   pathFilter.row, pause, clearBtn),
                 counts, wrap));
  redraw();
  connect();
  return () => {
    st.stopped = true;
    disconnect();
    if (st.frame) cancelAnimationFrame(st.frame);
  };
}
