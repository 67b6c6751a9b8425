// The console's shell: the navigation, the page for the address's #/<page>, and the header's
// health line.
import {clear, h} from './dom.js';
import {get} from './api.js';
import * as records from './pages/records.js';
import * as keys from './pages/keys.js';
import * as watchers from './pages/watchers.js';
import * as mounts from './pages/mounts.js';
import * as events from './pages/events.js';
import * as instance from './pages/instance.js';

const pages = {
  records: {title: 'Records', mod: records},
  keys: {title: 'Keys', mod: keys},
  watchers: {title: 'Watchers', mod: watchers},
  mounts: {title: 'Mounts', mod: mounts},
  events: {title: 'Events', mod: events},
  instance: {title: 'Instance', mod: instance},
};

let cleanup = null;
let current = '';

function route() {
  const name = (location.hash.match(/^#\/([a-z]+)/) || [])[1];
  if (!pages[name]) {
    location.replace('#/records');
    return;
  }
  if (name === current) return;
  const first = current === '';
  current = name;
  if (cleanup) {
    try { cleanup(); } catch (e) { console.warn(e); }
    cleanup = null;
  }
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.getAttribute('href') === `#/${name}`) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const main = clear(document.getElementById('main'));
  const heading = h('h2', {tabindex: '-1', id: 'page-title', text: pages[name].title});
  main.append(heading);
  document.title = `${pages[name].title} · ondrel console`;
  const root = h('div', {class: 'page', id: `page-${name}`});
  main.append(root);
  cleanup = pages[name].mod.render(root) || null;
  // After a change of page, the keyboard starts at the new page's heading.
  if (!first) heading.focus();
}

async function health() {
  const el = document.getElementById('health');
  try {
    const {data} = await get('/health');
    el.textContent = data.status === 'ok' ? 'Service ok, Redis connected'
                                          : `Service ${data.status}: Redis not healthy`;
    el.className = `health ${data.status === 'ok' ? 'good' : 'bad'}`;
  } catch (e) {
    el.textContent = e.message;
    el.className = 'health bad';
  }
}

window.addEventListener('hashchange', route);
route();
health();
setInterval(health, 10000);
