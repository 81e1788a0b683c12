import assert from 'node:assert/strict';
import test from 'node:test';

import { duration, humanSize, sizePair, speedText, timeOf } from './format.js';

test('sizes take the largest unit that keeps them at or above one', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'], [10 * 1024, '10 KiB'],
                 [5.5 * 2 ** 30, '5.5 GiB'], [2 ** 50, '1024 TiB'], [-1, '?'], [NaN, '?'], ['12', '?']];
  for (const [bytes, text] of cases) assert.equal(humanSize(bytes), text, String(bytes));
});

test('a pair of sizes is in the unit of the larger', () => {
  assert.equal(sizePair(50 * 2 ** 20, 55 * 2 ** 20), '50 of 55 MiB');
  assert.equal(sizePair(0, 3 * 2 ** 30), '0 of 3.0 GiB');
  assert.equal(sizePair(512, 2 ** 20), '0.0 of 1.0 MiB');
});

test('speeds are sizes per second', () => {
  assert.equal(speedText(256 * 1024), '256 KiB/s');
});

test('durations read as seconds, minutes or hours', () => {
  const cases = [[0, '0 s'], [59.4, '59 s'], [60, '1 min 00 s'], [3599, '59 min 59 s'], [3600, '1 h 00 min'],
                 [90061, '25 h 01 min'], [-1, '?'], [Infinity, '?']];
  for (const [seconds, text] of cases) assert.equal(duration(seconds), text, String(seconds));
});

test('a time of today shows the clock alone, another day the date too', () => {
  const now = new Date(2026, 0, 15, 12, 0, 0);
  const today = new Date(2026, 0, 15, 9, 30, 0).getTime() / 1000;
  const before = new Date(2026, 0, 14, 9, 30, 0).getTime() / 1000;
  assert.equal(timeOf(today, now), new Date(today * 1000).toLocaleTimeString());
  assert.equal(timeOf(before, now), new Date(before * 1000).toLocaleString());
  assert.equal(timeOf(0, now), 'an unknown time');
});
