// Calls of the web API with the session's CSRF token.

export const BACKGROUND_API = 'TORQ.Brackenmoor.BackgroundTask';
export const CONTROL_API = 'TORQ.Brackenmoor.TaskControl';
export const COPY_API = 'TORQ.Brackenmoor.CopyMove';
const VERSION = '1';

// The session is gone: the server restarted, it expired, or it was ended.
export class SessionError extends Error {}

// The session's CSRF token, asked of the server once per page: every POST
// carries it, so that a page of another port, which the browser counts as
// the same site, cannot act with the session cookie alone.
const session = { csrfToken: null, user: null, login: false };

export function sessionUser() {
  return session.user;
}

// A server of logins: its sessions start on its login page.
export function isLoginServer() {
  return session.login;
}

export function forgetSession() {
  session.csrfToken = null;
  session.user = null;
}

export async function sessionCsrfToken() {
  if (session.csrfToken !== null) return session.csrfToken;
  const response = await fetch('/session', { credentials: 'same-origin' });
  if (response.status === 401 || response.status === 403) throw new SessionError();
  const reply = await response.json();
  if (!reply || reply.success !== true || typeof reply.data.csrf_token !== 'string') {
    throw new Error('the server answered /session with status ' + response.status);
  }
  session.csrfToken = reply.data.csrf_token;
  session.user = typeof reply.data.user === 'string' ? reply.data.user : null;
  session.login = reply.data.login === true;
  return session.csrfToken;
}

export async function callApi(method, params, api = BACKGROUND_API) {
  const body = new URLSearchParams();
  body.append('api', api);
  body.append('version', VERSION);
  body.append('method', method);
  // Every value as JSON, so that a string never turns into a number or a
  // boolean on the way.
  for (const [key, value] of Object.entries(params)) body.append(key, JSON.stringify(value));
  const headers = { 'X-CSRF-Token': await sessionCsrfToken() };
  const response = await fetch('/webapi', { method: 'POST', credentials: 'same-origin', headers, body });
  if (response.status === 401) {
    session.csrfToken = null;
    throw new SessionError();
  }
  let reply = null;
  try { reply = await response.json(); } catch (e) { /* not JSON: handled below */ }
  if (!reply || reply.success !== true) {
    const code = reply && reply.error ? reply.error.code : response.status;
    throw new Error('the server answered with error ' + code);
  }
  return reply.data;
}

// The machine's name and this run of the server ({name, instance}).
export async function deviceInfo() {
  const response = await fetch('/device', { credentials: 'same-origin' });
  const reply = await response.json();
  return reply && reply.data ? reply.data : {};
}

// Why the session ended: "restarted" (another run of the server answers),
// "replaced" (this browser's cookie names another session now: another tab
// logged in), or "ended" (expired, or logged out elsewhere).
export async function whySessionEnded(instance) {
  try {
    const device = await deviceInfo();
    if (instance && device.instance && device.instance !== instance) return 'restarted';
    const response = await fetch('/session', { credentials: 'same-origin' });
    return response.ok ? 'replaced' : 'ended';
  } catch (error) {
    return 'ended';
  }
}

export async function logOut() {
  const headers = { 'X-CSRF-Token': session.csrfToken || '' };
  forgetSession();
  try {
    await fetch('/logout', { method: 'POST', credentials: 'same-origin', headers });
  } catch (error) {
    // The session ends with the server in any case.
  }
}
