// The pages' requests to the panel's API.

// Every POST of the pages goes through here: the X-KOVO header is how the
// panel tells its own pages from a form posted by another site. A Blob (a
// picked file) goes as it is, any other body as JSON; without a body the
// request has none. Resolves with the response, rejects when the server
// cannot be reached.
export function send(path, body) {
  const headers = { 'X-KOVO': '1' };
  const init = { method: 'POST', headers };
  if (body instanceof Blob) {
    headers['Content-Type'] = 'application/octet-stream';
    init.body = body;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return fetch(path, init);
}

// A reply's JSON; a reply that is not JSON reads as a failure with its status.
export async function reply(res) {
  try {
    return await res.json();
  } catch {
    return { ok: false, error: `the server answered ${res.status}` };
  }
}

// The POST helper of one endpoint family: JSON in, parsed reply out.
export function poster(base) {
  return async (action, body) => reply(await send(base + action, body || {}));
}

// Leaves for the sign-in page. Only the first call goes: a second would
// abort the navigation already under way (a poll refused while signing out).
let leaving = false;
export function toSignIn() {
  if (leaving) return;
  leaving = true;
  location.replace('/login');
}

// Every GET of the views. A 401 ends at the sign-in page; any other status
// resolves with the body, since views read `error` and `ok` themselves.
export async function api(path) {
  const res = await fetch(path);
  if (res.status === 401) {
    toSignIn();
    throw new Error('signed out');
  }
  return res.json();
}

// The same for a reply a view can do without: a failure gives null.
export function apiOrNull(path) {
  return api(path).catch((e) => {
    if (e.message === 'signed out') throw e;
    return null;
  });
}
