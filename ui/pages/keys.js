// Keys: the Redis key space as a tree (one level a request), search by name and by value, and
// a typed view of one key (string values editable).
import {append, busy, clear, confirmAction, field, h, messageLine, section} from '../dom.js';
import {del, get, put} from '../api.js';

const PAGE = 200;

export function render(root) {
  const view = h('div', {class: 'keyview'});
  const open = (key) => showKey(view, key);
  append(root, buildInfo(), buildTree(open), buildSearch(open), view, buildNewKey(open));
}

// The counts come from /api/kv/info, which reads one value per file: on a large library it is
// asked for only on request, and the number of files alone comes from /status.
const AUTO_COUNT_LIMIT = 10000;

function buildInfo() {
  const out = h('dl', {class: 'facts'});
  const msg = messageLine();
  const btn = h('button', {type: 'button', text: 'Count sizes and memory'});
  const fact = (k, v) => out.append(h('dt', {text: k}), h('dd', {text: String(v)}));
  const load = async () => {
    try {
      const {data} = await busy(btn, () => get('/api/kv/info'), 'Counting…');
      clear(out);
      fact('Files', data.fileCount);
      fact('File keys', data.keyCount);
      fact('Total size (bytes)', data.totalSize);
      fact('Redis memory', data.memoryUsage);
      msg.clear();
    } catch (e) {
      msg.error(e);
    }
  };
  btn.addEventListener('click', load);
  get('/status').then(({data}) => {
    if (out.children.length) return;
    if (data.fileCount <= AUTO_COUNT_LIMIT) {
      load();
    } else {
      fact('Files', data.fileCount);
    }
  }, (e) => msg.error(e));
  return section('Memory and counts', out, msg.el, btn,
                 h('p', {class: 'hint', text: 'Counting reads one value per file and takes a ' +
                         'while on a large library.'}));
}

// --- The tree -------------------------------------------------------------------------------

function buildTree(open) {
  const msg = messageLine();
  const prefix = field('Start at prefix', {class: 'mono'});
  const delim = field('Delimiter', {value: ':', class: 'short mono'});
  const show = h('button', {type: 'submit', text: 'Show'});
  const tree = h('ul', {class: 'tree', 'aria-label': 'Keys'});
  const form = h('form', {class: 'inline', 'aria-label': 'Key tree'}, prefix.row, delim.row,
                 show);
  const reload = async () => {
    clear(tree);
    await busy(show, () => loadLevel(tree, prefix.input.value, delim.input.value, '', msg, open),
               'Loading…');
  };
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    reload();
  });
  reload();
  return section('Key tree', form, msg.el, tree);
}

// Appends one page of the level below `prefix` to the list `ul`, and a "more" button while the
// listing goes on.
async function loadLevel(ul, prefix, delimiter, cursor, msg, open) {
  let data;
  try {
    ({data} = await get('/api/kv/tree', {query: {prefix, delimiter, cursor, max: PAGE}}));
    msg.clear();
  } catch (e) {
    msg.error(e);
    return false;
  }
  for (const b of data.branches || []) ul.append(branchItem(b, delimiter, msg, open));
  for (const k of data.leaves || []) {
    ul.append(h('li', {class: 'leaf'},
                h('button', {type: 'button', class: 'link mono', text: k,
                             onclick: () => open(k)})));
  }
  if (!ul.children.length) ul.append(h('li', {class: 'empty', text: 'No keys.'}));
  if (data.hasMore) {
    const more = h('button', {type: 'button', class: 'more', text: 'Load more'});
    const li = h('li', {}, more);
    more.addEventListener('click', async () => {
      await busy(more, () => loadLevel(ul, prefix, delimiter, data.cursor, msg, open),
                 'Loading…');
      const next = li.nextElementSibling;
      li.remove();
      if (next) next.querySelector('button')?.focus();
    });
    ul.append(li);
  }
  return true;
}

function branchItem(branch, delimiter, msg, open) {
  const toggle = h('button', {type: 'button', class: 'branch mono', 'aria-expanded': 'false',
                              text: branch});
  const sub = h('ul', {class: 'tree'});
  sub.hidden = true;
  let loaded = false;
  toggle.addEventListener('click', async () => {
    const opening = toggle.getAttribute('aria-expanded') !== 'true';
    if (opening && !loaded) {
      toggle.setAttribute('aria-busy', 'true');
      loaded = await loadLevel(sub, branch, delimiter, '', msg, open);
      toggle.removeAttribute('aria-busy');
      if (!loaded) return;
    }
    toggle.setAttribute('aria-expanded', String(opening));
    sub.hidden = !opening;
  });
  return h('li', {}, toggle, sub);
}

// --- Search ---------------------------------------------------------------------------------

function buildSearch(open) {
  const msg = messageLine();
  const byName = field('Name contains', {type: 'search', class: 'mono'});
  const nameBtn = h('button', {type: 'submit', text: 'Search names'});
  const byValue = field('Value contains', {type: 'search'});
  const fields = field('In properties (comma-separated)', {value: 'title,fileName'});
  const valueBtn = h('button', {type: 'submit', text: 'Search values'});
  const results = h('div', {'aria-live': 'polite'});

  const nameForm = h('form', {class: 'inline', role: 'search', 'aria-label': 'Search key names'},
                     byName.row, nameBtn);
  nameForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!byName.input.value) return msg.error('Enter a part of the key name.');
    try {
      const t0 = performance.now();
      const {data} = await busy(nameBtn, () => get('/api/kv/search',
                                                   {query: {contains: byName.input.value,
                                                            limit: 500}}), 'Searching…');
      msg.clear();
      clear(results).append(summary(data.keys.length, data.truncated, t0),
                            h('ul', {class: 'plain'}, data.keys.map((k) => h('li', {},
                              h('button', {type: 'button', class: 'link mono', text: k,
                                           onclick: () => open(k)})))));
    } catch (e) {
      msg.error(e);
    }
  });

  const valueForm = h('form', {class: 'inline', role: 'search',
                               'aria-label': 'Search values'}, byValue.row, fields.row, valueBtn);
  valueForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!byValue.input.value) return msg.error('Enter a part of the value.');
    try {
      const t0 = performance.now();
      const {data} = await busy(valueBtn, () => get('/api/kv/find', {
        query: {contains: byValue.input.value, fields: fields.input.value, limit: 200}}),
      'Searching…');
      msg.clear();
      clear(results).append(summary(data.matches.length, data.truncated, t0),
                            h('ul', {class: 'plain'}, data.matches.map((m) => h('li', {},
                              h('button', {type: 'button', class: 'link mono', text: m.key,
                                           onclick: () => open(m.key)}),
                              ' ', h('span', {class: 'value', text: m.value})))));
    } catch (e) {
      msg.error(e);
    }
  });
  return section('Search keys', nameForm, valueForm, msg.el, results);
}

function summary(n, truncated, t0) {
  return h('p', {class: 'search-summary',
                 text: `${n} found${truncated ? ' (more exist; narrow the search)' : ''} in ` +
                       `${Math.round(performance.now() - t0)} ms`});
}

// --- One key --------------------------------------------------------------------------------

async function showKey(view, key) {
  clear(view);
  const heading = h('h3', {tabindex: '-1', id: 'key-title'}, 'Key ',
                    h('span', {class: 'mono', text: key}));
  const msg = messageLine();
  const box = h('section', {'aria-labelledby': 'key-title'}, heading, msg.el);
  view.append(box);
  heading.focus();
  let data;
  try {
    ({data} = await get('/api/kv/value', {query: {key}}));
  } catch (e) {
    msg.error(e);
    return;
  }
  if (!data.exists) {
    box.append(h('p', {text: 'This key does not exist (any more).'}));
    return;
  }
  box.append(h('p', {}, 'Type: ', h('strong', {class: 'type', text: data.type})));
  if (data.type !== 'string') {
    box.append(h('p', {class: 'hint', text: `A ${data.type} key is shown read-only: only ` +
                       'string keys can be edited here.'}));
    if (key.startsWith('file:') && !key.includes('/')) {
      try {
        const {data: rec} = await get(`/api/kv/key/${encodeURIComponent(key)}`);
        const dl = h('dl', {class: 'facts'});
        for (const k of Object.keys(rec.value || {}).sort()) {
          dl.append(h('dt', {class: 'mono', text: k}), h('dd', {text: rec.value[k]}));
        }
        box.append(dl);
      } catch {
        // Not a record's key: nothing more to show.
      }
    }
    return;
  }
  const area = field('Value', {rows: '4', class: 'mono'}, 'textarea');
  area.input.value = data.value;
  const loaded = data.value;
  const save = h('button', {type: 'button', text: 'Save'});
  const remove = h('button', {type: 'button', class: 'danger', text: 'Delete key'});
  save.addEventListener('click', async () => {
    try {
      await busy(save, async () => {
        // Guard: the value may have changed since it was shown.
        const {data: now} = await get('/api/kv/value', {query: {key}});
        if (now.exists && now.value !== loaded &&
            !await confirmAction('Value changed meanwhile', `The value of "${key}" changed ` +
                                 'since it was shown. Overwrite it?', 'Overwrite')) {
          throw new Error('Not saved: the value changed meanwhile.');
        }
        const res = await put('/api/kv/value', {key, value: area.input.value});
        const warning = res.headers.get('X-KV-Index-Warning');
        if (warning) msg.warn(`Saved, but the file index was not updated: ${warning}`);
        else msg.ok('Saved.');
      }, 'Saving…');
    } catch (e) {
      msg.error(e);
    }
  });
  remove.addEventListener('click', async () => {
    if (!await confirmAction('Delete key', `Delete the key "${key}"?`, 'Delete key')) return;
    try {
      const res = await busy(remove, () => del('/api/kv/value', {query: {key}}));
      const warning = res.headers.get('X-KV-Index-Warning');
      clear(view).append(h('p', {class: `message ${warning ? 'warning' : 'ok'}`, role: 'status',
                                 text: warning ? `Deleted, but the file index was not ` +
                                       `updated: ${warning}` : `Deleted ${key}.`}));
    } catch (e) {
      msg.error(e);
    }
  });
  box.append(area.row, h('div', {class: 'actions'}, save, remove));
}

function buildNewKey(open) {
  const msg = messageLine();
  const key = field('Key', {class: 'mono'});
  const value = field('Value', {rows: '1'}, 'textarea');
  const btn = h('button', {type: 'submit', text: 'Write key'});
  const form = h('form', {class: 'inline', 'aria-label': 'Write a string key'}, key.row,
                 value.row, btn);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!key.input.value) return msg.error('Enter a key.');
    try {
      await busy(btn, async () => {
        const {data: now} = await get('/api/kv/value', {query: {key: key.input.value}});
        if (now.exists && !await confirmAction('Key exists', `"${key.input.value}" exists ` +
                                               `(${now.type}). Overwrite it?`, 'Overwrite')) {
          throw new Error('Not written: the key exists.');
        }
        const res = await put('/api/kv/value', {key: key.input.value, value: value.input.value});
        const warning = res.headers.get('X-KV-Index-Warning');
        if (warning) msg.warn(`Written, but the file index was not updated: ${warning}`);
        else msg.ok('Written.');
      }, 'Writing…');
      open(key.input.value);
    } catch (e) {
      msg.error(e);
    }
  });
  return section('Write a string key', form, msg.el);
}
