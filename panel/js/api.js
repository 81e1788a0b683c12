// Calls of the web API with the session's CSRF token.

export const BACKGROUND_API = 'TORQ.Brackenmoor.BackgroundTask';
export const CONTROL_API = 'TORQ.Brackenmoor.TaskControl';
export const COPY_API = 'TORQ.Brackenmoor.CopyMove';
const VERSION = '1';

// The session is gone: the server restarted, it expired, or it was ended.
export class SessionError extends Error {}

// The session's secret (its CSRF token) is handed over once, in the reply
// that starts the session. It is kept in this origin's own storage, which
// every tab of the panel shares and a page of another port of this host
// cannot read (the browser sends it this host's cookies all the same, so
// the cookie alone buys nothing). Ending the session here clears it for
// every tab.
const SECRET_KEY = 'torq.session.secret';
const ACTIVITY_KEY = 'torq.session.activity';  // when the person last did something, in ms
const session = { csrfToken: null, user: null, login: false, idleSeconds: 0, acted: false };

export function sessionUser() {
  return session.user;
}

// A server of logins: its sessions start on its login page.
export function isLoginServer() {
  return session.login;
}

// How long the session lasts without the person doing anything, in s.
export function sessionIdleSeconds() {
  return session.idleSeconds;
}

function storedSecret() {
  try { return localStorage.getItem(SECRET_KEY); } catch (e) { return null; }
}

// Keeps the secret of a session just started, for every tab.
export function rememberSecret(secret) {
  try {
    localStorage.setItem(SECRET_KEY, secret);
    localStorage.setItem(ACTIVITY_KEY, String(Date.now()));
  } catch (e) { /* storage refused: the session cannot be kept */ }
}

// Forgets this tab's session, and the kept secret when it is that one (or
// `secret`): a tab whose session another tab replaced must not take the
// new one's secret away from every tab.
export function forgetSession(secret = session.csrfToken) {
  session.csrfToken = null;
  session.user = null;
  try {
    if (secret !== null && localStorage.getItem(SECRET_KEY) === secret) localStorage.removeItem(SECRET_KEY);
  } catch (e) { /* nothing kept */ }
}

// Calls `gone(replaced)` when another tab ends the session (`replaced`
// false) or starts another one in its place (true).
export function watchSession(gone) {
  window.addEventListener('storage', (event) => {
    if (event.key !== null && event.key !== SECRET_KEY) return;
    if (session.csrfToken !== null && event.newValue !== session.csrfToken) {
      session.csrfToken = null;
      gone(event.key !== null && event.newValue !== null);
    }
  });
}

// The person clicked or typed: the next request says so, which keeps the
// session alive; the panel's own refreshes do not.
export function noteActivity() {
  session.acted = true;
  try { localStorage.setItem(ACTIVITY_KEY, String(Date.now())); } catch (e) { /* this tab only */ }
}

// When the person last did something in any tab of the panel, in ms.
export function lastActivity() {
  try { return Number(localStorage.getItem(ACTIVITY_KEY)) || 0; } catch (e) { return 0; }
}

// A token server's address carries its token: it starts a session.
export async function startSessionWithToken(token) {
  const response = await fetch('/session', {
    method: 'POST', credentials: 'same-origin', headers: { Authorization: 'Bearer ' + token },
  });
  if (response.status === 401) throw new SessionError();
  const reply = await response.json();
  if (!reply || reply.success !== true || typeof reply.data.csrf_token !== 'string') {
    throw new Error('the server answered POST /session with status ' + response.status);
  }
  rememberSecret(reply.data.csrf_token);
}

export async function sessionCsrfToken() {
  if (session.csrfToken !== null) return session.csrfToken;
  const secret = storedSecret();
  if (!secret) throw new SessionError();
  const response = await fetch('/session', { credentials: 'same-origin', headers: { 'X-CSRF-Token': secret } });
  if (response.status === 401 || response.status === 403) {
    forgetSession(secret);
    throw new SessionError();
  }
  const reply = await response.json();
  if (!reply || reply.success !== true) throw new Error('the server answered /session with status ' + response.status);
  session.csrfToken = secret;
  session.user = typeof reply.data.user === 'string' ? reply.data.user : null;
  session.login = reply.data.login === true;
  session.idleSeconds = Number(reply.data.idle_seconds) || 0;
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
  if (session.acted) headers['X-User-Activity'] = '1';
  session.acted = false;
  const response = await fetch('/webapi', { method: 'POST', credentials: 'same-origin', headers, body });
  if (response.status === 401) {
    forgetSession();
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
// "replaced" (another tab started a session, whose secret this origin now
// keeps), or "ended" (expired, or logged out elsewhere).
export async function whySessionEnded(instance) {
  try {
    const device = await deviceInfo();
    if (instance && device.instance && device.instance !== instance) return 'restarted';
    const secret = storedSecret();
    if (!secret) return 'ended';
    const response = await fetch('/session', { credentials: 'same-origin', headers: { 'X-CSRF-Token': secret } });
    return response.ok ? 'replaced' : 'ended';
  } catch (error) {
    return 'ended';
  }
}

export async function logOut() {
  const headers = { 'X-CSRF-Token': session.csrfToken || storedSecret() || '' };
  forgetSession();
  try {
    await fetch('/logout', { method: 'POST', credentials: 'same-origin', headers });
  } catch (error) {
    // The session ends with the server in any case.
  }
}
