// Calls to the service's own API. Failures become ApiError with the service's message (the
// "message" of its JSON error body, or its plain-text body), so the page can show it.

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

function url(path, query) {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== null) q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

// One path segment (hash ids, watcher and mount ids are arbitrary texts).
export function seg(text) {
  return encodeURIComponent(text);
}

// Returns {status, data, headers}; `data` is the parsed JSON body (or text when not JSON).
// Throws ApiError for a status of 400 or more (and for a network failure, status 0), except
// for statuses listed in `accept`.
export async function call(method, path, {query, body, accept = [], signal} = {}) {
  const init = {method, headers: {}, signal, cache: 'no-store'};
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let res;
  try {
    res = await fetch(url(path, query), init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, `The service cannot be reached (${e.message})`);
  }
  const text = await res.text();
  let data = text;
  if ((res.headers.get('Content-Type') || '').includes('application/json')) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (res.status >= 400 && !accept.includes(res.status)) {
    let msg = '';
    if (data && typeof data === 'object' && typeof data.message === 'string') msg = data.message;
    else if (data && typeof data === 'object' && typeof data.error === 'string') msg = data.error;
    else msg = String(text).trim();
    throw new ApiError(res.status, `${res.status}: ${msg || res.statusText}`, data);
  }
  return {status: res.status, data, headers: res.headers};
}

export const get = (path, opts) => call('GET', path, opts);
export const post = (path, body, opts = {}) => call('POST', path, {...opts, body});
export const put = (path, body, opts = {}) => call('PUT', path, {...opts, body});
export const patch = (path, body, opts = {}) => call('PATCH', path, {...opts, body});
export const del = (path, opts) => call('DELETE', path, opts);
