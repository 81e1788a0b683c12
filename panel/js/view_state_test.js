import assert from 'node:assert/strict';
import test from 'node:test';

import { DEFAULT_VIEW, isFiltered, searchFromView, viewFromSearch } from './view_state.js';

test('the address keeps every setting and reads it back', () => {
  const view = { text: 'photos 2024', state: 'failed', direction: 'asc', page: 3, size: 50 };
  assert.equal(searchFromView(view), '?q=photos+2024&state=failed&order=asc&page=4&size=50');
  assert.deepEqual(viewFromSearch(searchFromView(view)), view);
  assert.equal(searchFromView(DEFAULT_VIEW), '');
});

test('what the address holds beyond the choices is the default', () => {
  assert.deepEqual(viewFromSearch('?state=evil&order=sideways&page=-2&size=7'), DEFAULT_VIEW);
  assert.deepEqual(viewFromSearch('?page=1.5'), DEFAULT_VIEW);
  assert.deepEqual(viewFromSearch(''), DEFAULT_VIEW);
});

test('a filter is a text or a state', () => {
  assert.ok(!isFiltered(DEFAULT_VIEW));
  assert.ok(!isFiltered({ ...DEFAULT_VIEW, text: '  ', direction: 'asc' }));
  assert.ok(isFiltered({ ...DEFAULT_VIEW, state: 'stopped' }));
});
