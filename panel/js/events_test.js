import test from 'node:test';
import assert from 'node:assert/strict';

import { parseEvents } from './events.js';

test('whole events are told, comments and partial events are not', () => {
  const cases = [
    ['retry: 3000\n\nevent: change\ndata: store\n\n', ['change'], 3000, ''],
    [':\n\nevent: change\ndata: store\n\nevent: cha', ['change'], 5000, 'event: cha'],
    ['event: change\r\ndata: store\r\n\r\n', ['change'], 5000, ''],
    ['data: x\n\n', ['message'], 5000, ''],
    ['retry: soon\n\n:\n\n', [], 5000, ''],
    ['', [], 5000, ''],
  ];
  for (const [text, events, retry, rest] of cases) {
    assert.deepEqual(parseEvents(text), { events, retry, rest }, JSON.stringify(text));
  }
});
