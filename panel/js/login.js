import { rememberSecret } from './api.js';

// The login page of a server of logins: a session starts here, then the
// panel opens. The panel sends the user back here, saying why, in
// "?left=".
const $ = (id) => document.getElementById(id);

const LEFT_NOTE = {
  logout: 'You have logged out.',
  ended: 'Your session has ended. Log in again to go on.',
};

export function loginRefusal(status) {
  if (status === 401) return 'The user name or the password is wrong, or this account may not log in.';
  if (status === 429) return 'Too many failed logins. Wait a few minutes, then try again.';
  return 'The server could not log you in (status ' + status + '). Try again.';
}

function showNote() {
  const left = new URLSearchParams(location.search).get('left');
  const note = LEFT_NOTE[left] || '';
  $('login-note').textContent = note;
  $('login-note').hidden = !note;
  if (left !== null) history.replaceState(null, '', '/');
}

async function logIn(event) {
  event.preventDefault();
  const body = new URLSearchParams();
  body.append('username', $('login-username').value);
  body.append('password', $('login-password').value);
  $('login-submit').disabled = true;
  $('login-error').textContent = '';
  try {
    const response = await fetch('/login', { method: 'POST', credentials: 'same-origin', body });
    const reply = response.status === 200 ? await response.json() : null;
    $('login-password').value = '';
    if (!reply || reply.success !== true || typeof reply.data.csrf_token !== 'string') {
      $('login-error').textContent = loginRefusal(response.status);
      $('login-password').focus();
      return;
    }
    rememberSecret(reply.data.csrf_token);
    location.replace('/');
  } catch (error) {
    $('login-error').textContent = 'The server cannot be reached (' + error.message + '). Try again.';
  } finally {
    $('login-submit').disabled = false;
  }
}

showNote();
$('login').addEventListener('submit', logIn);
$('login-username').focus();
