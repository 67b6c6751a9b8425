// Records: the paged list of metadata records, search, the record editor, batch edits, delete
// and clear all.
import {append, busy, checkbox, clear, confirmAction, field, h, messageLine, section, select,
        table} from '../dom.js';
import {del, get, post, put, seg} from '../api.js';

const PROTECTED = 'processingStatus';

export function render(root) {
  const state = {offset: 0, limit: 50, total: 0, selected: new Set(), editing: null};
  const editor = h('div', {class: 'editor'});
  const listSection = buildList(state, editor);
  state.list = listSection;  // the editor refreshes it after a delete, wherever it was opened
  append(root, buildSearch(state, editor), listSection.el, editor,
         buildBatch(state, listSection), buildAdd(state, editor, listSection),
         buildClear(listSection));
  listSection.load();
}

// --- The list -------------------------------------------------------------------------------

function buildList(state, editor) {
  const msg = messageLine();
  const info = h('p', {class: 'pageinfo', 'aria-live': 'polite'});
  const {wrap, tbody} = table('Records, one page', ['Select', 'Hash id', 'Title', 'File name',
                                                    'Type', 'Year']);
  const first = h('button', {type: 'button', text: 'First'});
  const prev = h('button', {type: 'button', text: 'Previous'});
  const next = h('button', {type: 'button', text: 'Next'});
  const last = h('button', {type: 'button', text: 'Last'});
  const size = select('Per page', [['20', '20'], ['50', '50'], ['100', '100'], ['200', '200']]);
  size.input.value = String(state.limit);
  const goto = field('Go to record number', {type: 'number', min: '1', inputmode: 'numeric',
                                             class: 'short'});
  const gotoBtn = h('button', {type: 'button', text: 'Go'});
  const refresh = h('button', {type: 'button', text: 'Refresh'});

  async function load(button) {
    const work = async () => {
      const {data} = await get('/api/metadata/list',
                               {query: {offset: state.offset, limit: state.limit}});
      state.total = data.total || 0;
      if (state.offset >= state.total && state.total > 0) {
        state.offset = Math.max(0, Math.floor((state.total - 1) / state.limit) * state.limit);
        return work();
      }
      fill(data.items || []);
      msg.clear();
    };
    try {
      if (button) await busy(button, work, 'Loading…');
      else await work();
    } catch (e) {
      msg.error(e);
    }
  }

  function fill(items) {
    clear(tbody);
    for (const it of items) {
      const box = h('input', {type: 'checkbox', 'aria-label': `Select ${it.hashId}`,
                              checked: state.selected.has(it.hashId)});
      box.addEventListener('change', () => {
        if (box.checked) state.selected.add(it.hashId);
        else state.selected.delete(it.hashId);
        if (state.onSelection) state.onSelection();
      });
      const open = h('button', {type: 'button', class: 'link', text: it.hashId,
                                onclick: () => openEditor(state, editor, it.hashId, api)});
      tbody.append(h('tr', {}, h('td', {}, box), h('td', {class: 'mono'}, open),
                     h('td', {text: it.title || ''}), h('td', {text: it.fileName || ''}),
                     h('td', {text: it.type || ''}), h('td', {text: it.year || ''})));
    }
    if (items.length === 0) {
      tbody.append(h('tr', {}, h('td', {colspan: '6', text: 'No records on this page.'})));
    }
    const from = items.length ? state.offset + 1 : 0;
    info.textContent = `Records ${from}–${state.offset + items.length} of ${state.total}`;
    first.disabled = prev.disabled = state.offset === 0;
    next.disabled = last.disabled = state.offset + state.limit >= state.total;
  }

  first.addEventListener('click', () => { state.offset = 0; load(first); });
  prev.addEventListener('click', () => {
    state.offset = Math.max(0, state.offset - state.limit);
    load(prev);
  });
  next.addEventListener('click', () => { state.offset += state.limit; load(next); });
  last.addEventListener('click', () => {
    state.offset = Math.max(0, Math.floor((state.total - 1) / state.limit) * state.limit);
    load(last);
  });
  size.input.addEventListener('change', () => {
    state.limit = Number(size.input.value);
    state.offset = Math.floor(state.offset / state.limit) * state.limit;
    load();
  });
  gotoBtn.addEventListener('click', () => {
    const n = Number(goto.input.value);
    if (!Number.isInteger(n) || n < 1) {
      msg.error('Enter a record number of 1 or more.');
      return;
    }
    state.offset = Math.floor((n - 1) / state.limit) * state.limit;
    load(gotoBtn);
  });
  refresh.addEventListener('click', () => load(refresh));

  const api = {load, el: null, state};
  api.el = section('All records',
                   h('div', {class: 'toolbar'}, first, prev, next, last, size.row, goto.row,
                     gotoBtn, refresh),
                   info, msg.el, wrap);
  return api;
}

// --- Search ---------------------------------------------------------------------------------

function buildSearch(state, editor) {
  const msg = messageLine();
  const mode = select('Search by', [['query', 'Text (hash id, title, file name, path)'],
                                    ['property', 'Property and value'], ['hashId', 'Hash id']]);
  const query = field('Text', {type: 'search', name: 'query'});
  const prop = field('Property', {name: 'property'});
  const value = field('Value contains', {name: 'propertyValue'});
  const hashId = field('Hash id', {name: 'hashId', class: 'mono'});
  const limit = field('At most', {type: 'number', min: '1', value: '100', class: 'short'});
  const go = h('button', {type: 'submit', text: 'Search'});
  const results = h('div', {class: 'results', 'aria-live': 'polite'});

  function showMode() {
    query.row.hidden = mode.input.value !== 'query';
    prop.row.hidden = value.row.hidden = mode.input.value !== 'property';
    hashId.row.hidden = mode.input.value !== 'hashId';
  }
  mode.input.addEventListener('change', showMode);
  showMode();

  const form = h('form', {class: 'inline', role: 'search', 'aria-label': 'Search records'},
                 mode.row, query.row, prop.row, value.row, hashId.row, limit.row, go);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = {limit: Number(limit.input.value) || 100};
    if (mode.input.value === 'query') body.query = query.input.value;
    if (mode.input.value === 'property') {
      if (!prop.input.value) return msg.error('Name the property to search.');
      body.property = prop.input.value;
      body.propertyValue = value.input.value;
    }
    if (mode.input.value === 'hashId') {
      if (!hashId.input.value) return msg.error('Enter a hash id.');
      body.hashId = hashId.input.value;
    }
    try {
      const started = performance.now();
      const {data} = await busy(go, () => post('/api/metadata/search', body), 'Searching…');
      msg.clear();
      showResults(data, performance.now() - started);
    } catch (e) {
      msg.error(e);
    }
  });

  function showResults(data, took) {
    clear(results);
    const list = data.results || [];
    results.append(h('p', {class: 'search-summary',
                           text: `${list.length} found (searched ${data.total} records in ` +
                                 `${Math.round(took)} ms)`}));
    if (list.length === 0) return;
    const {wrap, tbody} = table('Search results', ['Hash id', 'Title', 'Properties']);
    for (const r of list) {
      const md = r.metadata || {};
      tbody.append(h('tr', {},
                     h('td', {class: 'mono'},
                       h('button', {type: 'button', class: 'link', text: r.hashId,
                                    onclick: () => openEditor(state, editor, r.hashId)})),
                     h('td', {text: md.title || ''}),
                     h('td', {text: String(Object.keys(md).length)})));
    }
    results.append(wrap);
  }

  return section('Search', form, msg.el, results);
}

// --- The editor -----------------------------------------------------------------------------

async function openEditor(state, editor, hashId, list = state.list) {
  state.editing = hashId;
  clear(editor);
  const heading = h('h3', {tabindex: '-1', id: 'editor-title'}, 'Record ', h('span', {
    class: 'mono', text: hashId}));
  const msg = messageLine();
  editor.append(h('section', {'aria-labelledby': 'editor-title'}, heading, msg.el));
  heading.focus();
  let md;
  try {
    ({data: {metadata: md}} = await get(`/api/metadata/${seg(hashId)}`, {accept: [404]}));
    md = md || {};
  } catch (e) {
    msg.error(e);
    return;
  }
  if (state.editing !== hashId) return;
  const body = editor.querySelector('section');
  const props = h('div');
  const reload = () => openEditor(state, editor, hashId, list);
  body.append(props);
  fillProps(props, hashId, md, msg, reload);
  body.append(buildAddProperty(hashId, msg, reload), buildJSON(hashId, md, msg, reload),
              buildDeleteRecord(state, editor, hashId, msg, list));
}

function fillProps(props, hashId, md, msg, reload) {
  const names = Object.keys(md).sort();
  if (names.length === 0) {
    props.append(h('p', {text: 'This record has no properties.'}));
    return;
  }
  const {wrap, tbody} = table('Properties', ['Property', 'Value', 'Actions']);
  for (const name of names) {
    const input = h('textarea', {rows: '1', 'aria-label': `Value of ${name}`, value: md[name]});
    const save = h('button', {type: 'button', text: 'Save'});
    const remove = h('button', {type: 'button', class: 'danger', text: 'Delete'});
    const rowMsg = messageLine();
    save.addEventListener('click', async () => {
      try {
        await busy(save, () => put(`/api/metadata/${seg(hashId)}/property`,
                                   {property: name, value: input.value}), 'Saving…');
        rowMsg.ok('Saved.');
      } catch (e) {
        rowMsg.error(e);
      }
    });
    remove.addEventListener('click', async () => {
      if (!await confirmAction('Delete property',
                               `Delete the property "${name}" of record "${hashId}"?`,
                               'Delete property')) return;
      try {
        await busy(remove, () => del(`/meta/${seg(hashId)}/${seg(name)}`));
        reload();
      } catch (e) {
        rowMsg.error(e);
      }
    });
    tbody.append(h('tr', {}, h('th', {scope: 'row', class: 'mono', text: name}),
                   h('td', {}, input, rowMsg.el), h('td', {class: 'actions'}, save, remove)));
  }
  props.append(wrap);
}

function buildAddProperty(hashId, msg, reload) {
  const name = field('New property');
  const value = field('Value', {}, 'textarea');
  value.input.rows = 1;
  const add = h('button', {type: 'submit', text: 'Add property'});
  const form = h('form', {class: 'inline', 'aria-label': 'Add a property'}, name.row, value.row,
                 add);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!name.input.value) return msg.error('Name the new property.');
    try {
      await busy(add, () => put(`/api/metadata/${seg(hashId)}/property`,
                                {property: name.input.value, value: value.input.value}));
      reload();
    } catch (e) {
      msg.error(e);
    }
  });
  return form;
}

// Checks a JSON text as a whole record: an object of text values. Returns the object or throws
// an Error saying what is wrong.
export function parseRecord(text) {
  let obj;
  try {
    obj = JSON.parse(text);
  } catch (e) {
    throw new Error(`Not valid JSON: ${e.message}`);
  }
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) {
    throw new Error('The record must be a JSON object of property names to texts.');
  }
  for (const [k, v] of Object.entries(obj)) {
    if (k === '') throw new Error('A property name cannot be empty.');
    if (typeof v !== 'string') throw new Error(`The value of "${k}" must be a text.`);
  }
  return obj;
}

function buildJSON(hashId, md, msg, reload) {
  const sorted = Object.fromEntries(Object.keys(md).sort().map((k) => [k, md[k]]));
  const area = field('The whole record as JSON', {rows: '8', spellcheck: 'false', class: 'mono'},
                     'textarea');
  area.input.value = JSON.stringify(sorted, null, 2);
  const check = messageLine();
  const save = h('button', {type: 'submit', text: 'Validate and save'});
  const form = h('form', {'aria-label': 'Edit the whole record as JSON'}, area.row, check.el,
                 h('p', {class: 'hint', text: 'Properties removed from the text are deleted; ' +
                         `${PROTECTED} is written on its own.`}), save);
  area.input.addEventListener('input', () => check.clear());
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    let next;
    try {
      next = parseRecord(area.input.value);
    } catch (e) {
      check.error(e);
      area.input.focus();
      return;
    }
    const changed = {};
    for (const [k, v] of Object.entries(next)) {
      if (md[k] !== v && k !== PROTECTED) changed[k] = v;
    }
    const removed = Object.keys(md).filter((k) => !(k in next));
    try {
      await busy(save, async () => {
        if (Object.keys(changed).length) await put(`/api/metadata/${seg(hashId)}`, changed);
        if (PROTECTED in next && md[PROTECTED] !== next[PROTECTED]) {
          await put(`/api/metadata/${seg(hashId)}/property`,
                    {property: PROTECTED, value: next[PROTECTED]});
        }
        for (const k of removed) await del(`/meta/${seg(hashId)}/${seg(k)}`);
      }, 'Saving…');
      reload();
    } catch (e) {
      check.error(e);
    }
  });
  return section('Edit as JSON', form);
}

function buildDeleteRecord(state, editor, hashId, msg, list) {
  const btn = h('button', {type: 'button', class: 'danger', text: 'Delete this record'});
  btn.addEventListener('click', async () => {
    if (!await confirmAction('Delete record',
                             `Delete every property of record "${hashId}" and remove it from ` +
                             'the index?', 'Delete record')) return;
    try {
      const {data} = await busy(btn, () => del(`/api/metadata/${seg(hashId)}`), 'Deleting…');
      state.selected.delete(hashId);
      clear(editor);
      editor.append(h('p', {class: 'message ok', role: 'status',
                            text: `Deleted ${data.deletedKeys} keys of record ${hashId}.`}));
      if (list) list.load();
    } catch (e) {
      msg.error(e);
    }
  });
  return h('div', {class: 'actions'}, btn);
}

// --- Batch, add, clear ----------------------------------------------------------------------

function buildBatch(state, list) {
  const msg = messageLine();
  const count = h('p', {'aria-live': 'polite'});
  const prop = field('Property');
  const value = field('Value');
  const apply = h('button', {type: 'submit', text: 'Apply to selected'});
  const none = h('button', {type: 'button', text: 'Clear selection'});
  const results = h('div');
  const update = () => {
    count.textContent = `${state.selected.size} records selected (tick them in the list).`;
    apply.disabled = state.selected.size === 0;
  };
  state.onSelection = update;
  none.addEventListener('click', () => {
    state.selected.clear();
    update();
    list.load();
  });
  update();
  const form = h('form', {class: 'inline', 'aria-label': 'Batch edit'}, prop.row, value.row,
                 apply, none);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!prop.input.value) return msg.error('Name the property to set.');
    const updates = [...state.selected].map((hashId) => ({
      hashId, properties: {[prop.input.value]: value.input.value}}));
    try {
      const {data} = await busy(apply, () => post('/api/metadata/batch', {updates}),
                                'Applying…');
      clear(results);
      const failed = (data.results || []).filter((r) => r.status !== 'ok');
      if (failed.length) {
        msg.warn(`${data.success} of ${data.total} updated; ${data.errors} failed.`);
        results.append(h('ul', {}, failed.map((r) => h('li', {text: `${r.hashId}: ${r.error}`}))));
      } else {
        msg.ok(`${data.success} of ${data.total} records updated.`);
      }
      list.load();
    } catch (e) {
      msg.error(e);
    }
  });
  return section('Batch edit', count, form, msg.el, results);
}

function buildAdd(state, editor, list) {
  const msg = messageLine();
  const id = field('Hash id', {class: 'mono'});
  const prop = field('Property', {value: 'title'});
  const value = field('Value');
  const add = h('button', {type: 'submit', text: 'Create record'});
  const form = h('form', {class: 'inline', 'aria-label': 'New record'}, id.row, prop.row,
                 value.row, add);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!id.input.value || !prop.input.value) return msg.error('Enter a hash id and a property.');
    try {
      await busy(add, () => put(`/api/metadata/${seg(id.input.value)}/property`,
                                {property: prop.input.value, value: value.input.value}));
      msg.ok('Record written.');
      list.load();
      openEditor(state, editor, id.input.value, list);
    } catch (e) {
      msg.error(e);
    }
  });
  return section('New record', form, msg.el);
}

function buildClear(list) {
  const msg = messageLine();
  const btn = h('button', {type: 'button', class: 'danger', text: 'Clear all metadata…'});
  btn.addEventListener('click', async () => {
    const n = list.state.total;
    const what = `${n} record${n === 1 ? '' : 's'}`;
    if (!await confirmAction('Clear all metadata',
                             `Delete all ${what} listed in the index: every property of ` +
                             'every record, and the index itself. This cannot be undone.',
                             `Delete all ${what}`)) return;
    try {
      const {data} = await busy(btn, () => post('/api/metadata/clear'), 'Clearing…');
      msg.ok(`${data.message}: ${data.deletedCount} records deleted.`);
      list.state.selected.clear();
      list.load();
    } catch (e) {
      msg.error(e);
    }
  });
  return section('Clear all', h('p', {text: 'Deletes every record of the library.'}), btn,
                 msg.el);
}
