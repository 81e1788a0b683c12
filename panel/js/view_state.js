// The list's settings as the address keeps them (filter, state, order,
// page, page size), so that a reload and the back button keep them.

const STATES = ['', 'running', 'failed', 'finished', 'cancelled', 'stopped'];
const SIZES = [20, 50, 100];

export const DEFAULT_VIEW = { text: '', state: '', direction: 'desc', page: 0, size: 20 };

// The settings in `search` ("?q=...&state=..."); what is missing or not
// one of the choices is the default.
export function viewFromSearch(search) {
  const params = new URLSearchParams(search);
  const page = Number(params.get('page'));
  const size = Number(params.get('size'));
  return {
    text: params.get('q') || '',
    state: STATES.includes(params.get('state')) ? params.get('state') : '',
    direction: params.get('order') === 'asc' ? 'asc' : 'desc',
    page: Number.isInteger(page) && page >= 1 ? page - 1 : 0,
    size: SIZES.includes(size) ? size : DEFAULT_VIEW.size,
  };
}

// The search part for `view`: only what differs from the default.
export function searchFromView(view) {
  const params = new URLSearchParams();
  if (view.text) params.set('q', view.text);
  if (view.state) params.set('state', view.state);
  if (view.direction !== DEFAULT_VIEW.direction) params.set('order', view.direction);
  if (view.page > 0) params.set('page', String(view.page + 1));
  if (view.size !== DEFAULT_VIEW.size) params.set('size', String(view.size));
  const text = params.toString();
  return text ? '?' + text : '';
}

export function isFiltered(view) {
  return view.text.trim() !== '' || view.state !== '';
}
