// Small DOM helpers. Every text goes in through textContent or a property, never as markup:
// hash ids, keys, values and paths are arbitrary bytes from the service.

// h('button', {class: 'x', onclick: fn}, 'text', child, ...): an element. Attributes named
// on* become listeners; `text` sets textContent; other keys are attributes (false/null: left
// out, true: present). Children are nodes or texts (as text nodes); null children are skipped.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') {
      el.addEventListener(k.slice(2), v);
    } else if (k === 'text') {
      el.textContent = String(v);
    } else if (k === 'value') {
      el.value = String(v);
    } else if (k === 'checked') {
      el.checked = Boolean(v);
    } else {
      el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, ...children);
  return el;
}

export function append(el, ...children) {
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

let idCounter = 0;
export function uid(prefix = 'f') {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// A labelled control: returns {row, input}. `input` is made by `make` (default a text input).
export function field(label, attrs = {}, tag = 'input') {
  const id = attrs.id || uid();
  const input = h(tag, {...attrs, id});
  const row = h('div', {class: 'field'}, h('label', {for: id, text: label}), input);
  return {row, input};
}

export function select(label, options, attrs = {}) {
  const id = attrs.id || uid();
  const input = h('select', {...attrs, id},
                  options.map(([value, text]) => h('option', {value, text})));
  const row = h('div', {class: 'field'}, h('label', {for: id, text: label}), input);
  return {row, input};
}

export function checkbox(label, attrs = {}) {
  const id = attrs.id || uid();
  const input = h('input', {...attrs, id, type: 'checkbox'});
  const row = h('div', {class: 'field check'}, input, h('label', {for: id, text: label}));
  return {row, input};
}

// A place for the outcome of an action, next to its controls: error (the service's own
// message), warning or plain note.
export function messageLine() {
  const el = h('p', {class: 'message', role: 'status'});
  el.hidden = true;
  return {
    el,
    error(err) { show(el, 'error', err instanceof Error ? err.message : String(err)); },
    warn(text) { show(el, 'warning', text); },
    ok(text) { show(el, 'ok', text); },
    clear() { el.hidden = true; el.textContent = ''; },
  };
}

function show(el, kind, text) {
  el.className = `message ${kind}`;
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  el.textContent = text;
  el.hidden = false;
}

// Runs `work` with `button` marked busy (disabled, aria-busy, its label changed to `busyText`)
// and restores it afterwards. Returns what `work` returns (or throws what it throws).
export async function busy(button, work, busyText) {
  const label = button.textContent;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  if (busyText) button.textContent = busyText;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = label;
  }
}

// A modal confirmation naming what is at stake; resolves true when the user confirms.
export function confirmAction(title, text, okLabel = 'Confirm') {
  const dlg = document.getElementById('confirm');
  document.getElementById('confirm-title').textContent = title;
  document.getElementById('confirm-text').textContent = text;
  document.getElementById('confirm-ok').textContent = okLabel;
  const opener = document.activeElement;
  const key = opener && opener.dataset ? opener.dataset.key : undefined;
  return new Promise((resolve) => {
    dlg.returnValue = 'cancel';
    dlg.addEventListener('close', () => {
      // Back to the control that asked; a table redrawn meanwhile has a new one with its key.
      const back = opener && opener.isConnected ? opener
          : (key ? document.querySelector(`[data-key="${CSS.escape(key)}"]`) : null);
      if (back) back.focus();
      resolve(dlg.returnValue === 'ok');
    }, {once: true});
    dlg.showModal();
    document.getElementById('confirm-cancel').focus();
  });
}

// A table in a scrollable, focusable region. Each cell gets its column's name in data-label,
// which a narrow window shows beside the cell when it stacks the rows.
export function table(caption, headers) {
  const tbody = h('tbody');
  const t = h('table', {class: 'stack'},
              h('caption', {text: caption}),
              h('thead', {}, h('tr', {}, headers.map((x) => h('th', {scope: 'col', text: x})))),
              tbody);
  new MutationObserver(() => {
    for (const tr of tbody.rows) {
      if (tr.dataset.labelled) continue;
      tr.dataset.labelled = '1';
      [...tr.cells].forEach((cell, i) => {
        if (cell.colSpan === 1 && headers[i]) cell.dataset.label = headers[i];
      });
    }
  }).observe(tbody, {childList: true});
  const wrap = h('div', {class: 'scroll', tabindex: '0', role: 'region', 'aria-label': caption}, t);
  return {wrap, table: t, tbody};
}

export function formatTime(ms) {
  if (!ms) return '—';
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return String(ms);
  return d.toLocaleString();
}

export function formatDuration(ms) {
  ms = Math.round(Number(ms));
  if (!Number.isFinite(ms)) return '—';
  if (ms < 1000) return `${ms} ms`;
  const s = ms / 1000;
  if (s < 60) return `${Number(s.toFixed(1))} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${Math.round(s % 60)} s`;
  const hrs = Math.floor(m / 60);
  return `${hrs} h ${m % 60} min`;
}

export function relative(ms, now = Date.now()) {
  if (!ms) return '—';
  const d = Number(ms) - now;
  return d >= 0 ? `in ${formatDuration(d)}` : `${formatDuration(-d)} ago`;
}

// A section with a heading (level 3) and its content.
export function section(title, ...children) {
  const id = uid('s');
  return h('section', {'aria-labelledby': id}, h('h3', {id, text: title}), ...children);
}
