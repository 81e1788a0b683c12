import assert from 'node:assert/strict';
import test from 'node:test';

import { loginRefusal, tokenSessionEndedText, unreachableText } from './words.js';

test('a throttled login says the real wait', () => {
  assert.equal(loginRefusal(429, '20'), 'Too many failed logins. Try again in 20 s.');
  assert.equal(loginRefusal(429, '300'), 'Too many failed logins. Try again in 5 min 00 s.');
  assert.equal(loginRefusal(429, null), 'Too many failed logins. Wait a little, then try again.');
  assert.equal(loginRefusal(429, 'soon'), 'Too many failed logins. Wait a little, then try again.');
  assert.match(loginRefusal(401), /password is wrong/);
  assert.match(loginRefusal(500), /status 500/);
});

test('the panel says why it stopped and how to go on', () => {
  assert.match(tokenSessionEndedText('restarted'), /session has ended: the server was restarted\. Open the address/);
  assert.match(tokenSessionEndedText('ended'), /expired or another tab/);
  assert.match(unreachableText(5), /every 5 seconds; the list goes on by itself/);
});
