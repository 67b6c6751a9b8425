// Instance: health and status (refreshed), this instance's addresses, the service registry
// with stale marks, and the dead-service cleaner's counters.
import {append, clear, formatDuration, h, messageLine, section, table} from '../dom.js';
import {get} from '../api.js';

const REFRESH_MS = 5000;

function facts(dl, pairs) {
  clear(dl);
  for (const [k, v] of pairs) dl.append(h('dt', {text: k}), h('dd', {text: String(v ?? '—')}));
}

function wide(el) {
  el.classList.add('wide');
  return el;
}

export function render(root) {
  const healthDl = h('dl', {class: 'facts'});
  const statusDl = h('dl', {class: 'facts'});
  const urlsDl = h('dl', {class: 'facts'});
  const cleanerDl = h('dl', {class: 'facts'});
  const refreshed = h('p', {class: 'hint', 'aria-live': 'off'});
  const msgs = {health: messageLine(), status: messageLine(), urls: messageLine(),
                services: messageLine(), cleaner: messageLine()};
  const {wrap, tbody} = table('Registered services', ['Name', 'Status', 'Host', 'Base URL',
                                                      'Last heartbeat']);
  const svcCount = h('p');
  let timer = null;
  let stopped = false;

  const step = async (name, path, fn) => {
    try {
      const {data} = await get(path);
      fn(data);
      msgs[name].clear();
    } catch (e) {
      msgs[name].error(e);
    }
  };

  async function load() {
    await Promise.all([
      step('health', '/health', (d) => facts(healthDl, [
        ['Status', d.status], ['Redis', d.redis ? 'connected' : 'not healthy'],
        ['Service time', d.timestamp]])),
      step('status', '/status', (d) => facts(statusDl, [
        ['Service', d.serviceName], ['Version', d.version],
        ['Up for', formatDuration(d.uptimeSeconds * 1000)], ['Files', d.fileCount]])),
      step('urls', '/urls', (d) => facts(urlsDl, [
        ['Host name', d.hostname], ['Base URL', d.baseUrl], ['API URL', d.apiUrl],
        ['Redis URL', d.redisUrl], ['WebDAV URL', d.webdavUrl],
        ['WebDAV URL (internal)', d.webdavUrlInternal]])),
      step('services', '/services', (d) => {
        clear(tbody);
        svcCount.textContent = `${d.count} registered.`;
        for (const s of d.services || []) {
          const stale = s.status === 'stale';
          tbody.append(h('tr', {class: stale ? 'stale' : null},
                         h('th', {scope: 'row', class: 'mono', text: s.name}),
                         h('td', {}, h('span', {class: `badge ${stale ? 'bad' : 'good'}`,
                                                text: s.status})),
                         h('td', {class: 'mono', text: s.hostname || ''}),
                         h('td', {class: 'mono', text: s.baseUrl || ''}),
                         h('td', {text: s.lastHeartbeat || ''})));
        }
        if (!(d.services || []).length) {
          tbody.append(h('tr', {}, h('td', {colspan: '5', text: 'No registrations.'})));
        }
      }),
      step('cleaner', '/services/cleanup/stats', (d) => facts(cleanerDl, [
        ['Passes', d.totalRuns], ['Registrations removed', d.servicesRemoved],
        ['Errors', d.errors], ['Last pass', d.lastRunTime || 'not yet']])),
    ]);
    refreshed.textContent = `Refreshed ${new Date().toLocaleTimeString()}; every ` +
                            `${REFRESH_MS / 1000} s.`;
  }
  function schedule() {
    clearTimeout(timer);
    if (!stopped) timer = setTimeout(async () => { await load(); schedule(); }, REFRESH_MS);
  }

  append(root, refreshed,
         h('div', {class: 'cards'},
           section('Health', msgs.health.el, healthDl),
           section('Status', msgs.status.el, statusDl),
           section('Cleaner', msgs.cleaner.el, cleanerDl),
           wide(section('Addresses', msgs.urls.el, urlsDl))),
         section('Service registry', msgs.services.el, svcCount, wrap));
  load().then(schedule);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
