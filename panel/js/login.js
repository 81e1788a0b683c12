// The login page of a server of logins: a session starts here, then the
// panel opens. The panel sends the user back here, saying why, in
// "?left=".
const $ = (id) => document.getElementById(id);

import { deviceInfo, rememberSecret } from './api.js';
import { loginRefusal } from './words.js';

const LEFT_NOTE = {
  logout: 'You have logged out.',
  ended: 'Your session has ended (it was idle too long, or you logged out in another tab). Log in again to go on.',
  restarted: 'The server was restarted, which ended every session. Log in again to go on.',
};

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
      $('login-error').textContent = loginRefusal(response.status, response.headers.get('Retry-After'));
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

// Names the device, as its host name says.
async function showDevice() {
  try {
    const device = await deviceInfo();
    if (!device.name) return;
    $('device-name').textContent = 'on ' + device.name;
    $('device-name').hidden = false;
    document.title = 'Log in to ' + device.name + ': background tasks';
  } catch (error) {
    // The form works without it.
  }
}

showNote();
showDevice();
$('login').addEventListener('submit', logIn);
$('login-username').focus();
