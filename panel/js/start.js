// "New copy" and "New move": a dialog that names the sources and the
// destination, each chosen in a folder picker over "browse".
import { COPY_API, callApi } from './api.js';
import { reasonOf } from './errors.js';
import { humanSize } from './format.js';
import { element } from './render.js';

const $ = (id) => document.getElementById(id);
const PAGE = 500;          // entries a "browse" call brings
const TYPE_AHEAD_MS = 800; // letters typed within this make one prefix

// The words for a refusal of "start", "retry" or "browse".
export function refusalText(error) {
  const code = Number(String(error.message).replace(/^.*error (\d+)$/, '$1'));
  if (code === 120) return 'The request was not accepted: check the chosen paths.';
  if (code >= 400 && code <= 424) return reasonOf({ code }, { state: 'failed', record: {} }) + '.';
  return 'The server could not do it (' + error.message + ').';
}

function parentOf(path) {
  const trimmed = path.replace(/\/+$/, '');
  const slash = trimmed.lastIndexOf('/');
  return slash <= 0 ? '/' : trimmed.slice(0, slash);
}

function joinPath(folder, name) {
  return (folder.endsWith('/') ? folder : folder + '/') + name;
}

// The folder picker: one dialog, for sources (several files and folders)
// or for a destination (the folder it shows).
class Picker {
  constructor() {
    this.dialog = $('picker');
    this.list = $('picker-entries');
    this.folder = '/';
    this.entries = [];
    this.total = 0;
    this.picked = new Set();
    this.typed = '';
    this.typedAt = 0;
    this.onChoose = null;
    $('picker-path-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.open($('picker-path').value.trim() || '/');
    });
    $('picker-more').addEventListener('click', () => this.load(this.folder, this.entries.length));
    $('picker-choose').addEventListener('click', () => this.choose());
    $('picker-close').addEventListener('click', () => this.dialog.close());
    this.list.addEventListener('keydown', (event) => this.key(event));
  }

  // `mode`: "sources" or "destination"; `onChoose` gets the chosen paths.
  show(mode, start, onChoose) {
    this.mode = mode;
    this.onChoose = onChoose;
    this.picked.clear();
    $('picker-heading').textContent = mode === 'sources' ? 'Choose files and folders' : 'Choose the destination folder';
    $('picker-choose').textContent = mode === 'sources' ? 'Add the picked items' : 'Copy into this folder';
    this.list.setAttribute('aria-multiselectable', String(mode === 'sources'));
    this.dialog.showModal();
    this.open(start);
  }

  async open(folder) {
    this.folder = folder;
    this.picked.clear();
    await this.load(folder, 0);
  }

  async load(folder, offset) {
    $('picker-status').textContent = 'Reading ' + folder + '\u2026';
    try {
      const data = await callApi('browse', { path: folder, offset, limit: PAGE }, COPY_API);
      if (folder !== this.folder) return;
      const entries = Array.isArray(data.entries) ? data.entries : [];
      this.entries = offset === 0 ? entries : this.entries.concat(entries);
      this.total = Number(data.total) || 0;
      $('picker-status').textContent = this.total === 0 ? 'This folder is empty.' : '';
    } catch (error) {
      this.entries = [];
      this.total = 0;
      $('picker-status').textContent = 'Cannot open ' + folder + ': ' + refusalText(error);
    }
    this.render(offset === 0);
  }

  render(focusFirst) {
    $('picker-path').value = this.folder;
    const parts = this.folder.split('/').filter((p) => p);
    const crumbs = [['/', '/']].concat(parts.map((part, i) => [part, '/' + parts.slice(0, i + 1).join('/')]));
    $('picker-crumbs').replaceChildren(...crumbs.map(([name, path], i) => {
      const item = element('li');
      const link = element('button', 'crumb', name);
      link.type = 'button';
      if (i === crumbs.length - 1) link.setAttribute('aria-current', 'location');
      link.addEventListener('click', () => this.open(path));
      item.append(link);
      return item;
    }));
    const rows = this.folder === '/' ? [] : [{ name: '..', type: 'dir', up: true }];
    this.list.replaceChildren(...rows.concat(this.entries).map((entry, index) => this.option(entry, index)));
    $('picker-more').hidden = this.entries.length >= this.total;
    if (focusFirst && this.list.firstElementChild) this.focusOption(this.list.firstElementChild);
  }

  option(entry, index) {
    const path = entry.up ? parentOf(this.folder) : joinPath(this.folder, String(entry.name));
    const node = element('li', 'entry ' + String(entry.type));
    node.setAttribute('role', 'option');
    node.id = 'picker-option-' + index;
    node.dataset.path = path;
    node.dataset.type = String(entry.type);
    node.dataset.name = entry.up ? '' : String(entry.name).toLowerCase();
    // A name that is not UTF-8 cannot be named in a request: shown, not picked.
    const pickable = this.mode === 'sources' && !entry.up && entry.invalid_name !== true;
    node.setAttribute('aria-selected', String(pickable && this.picked.has(path)));
    if (entry.invalid_name === true) node.setAttribute('aria-disabled', 'true');
    const kind = entry.up ? 'the folder above' : entry.type === 'dir' ? 'folder' : entry.type === 'link' ? 'link'
      : entry.type === 'file' ? humanSize(Number(entry.size)) : 'special file';
    node.append(element('span', 'name', entry.up ? '.. (up)' : String(entry.name)), element('span', 'kind', kind));
    node.addEventListener('click', () => (entry.type === 'dir' ? this.open(path) : this.toggle(node)));
    return node;
  }

  focusOption(node) {
    for (const other of this.list.children) other.tabIndex = -1;
    node.tabIndex = 0;
    node.focus();
    this.list.setAttribute('aria-activedescendant', node.id);
  }

  toggle(node) {
    if (this.mode !== 'sources' || node.getAttribute('aria-disabled') === 'true' || !node.dataset.name) return;
    const path = node.dataset.path;
    if (this.picked.has(path)) this.picked.delete(path); else this.picked.add(path);
    node.setAttribute('aria-selected', String(this.picked.has(path)));
  }

  key(event) {
    const options = [...this.list.children];
    // Any key but a letter ends the name being typed.
    if (event.key.length !== 1 || event.key === ' ') this.typed = '';
    const current = options.indexOf(document.activeElement);
    const move = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 }[event.key];
    if (move !== undefined) {
      event.preventDefault();
      const next = options[Math.max(0, Math.min(options.length - 1, (current < 0 ? 0 : current) + move))];
      if (next) this.focusOption(next);
    } else if (event.key === 'Home' || event.key === 'End') {
      event.preventDefault();
      const next = event.key === 'Home' ? options[0] : options[options.length - 1];
      if (next) this.focusOption(next);
    } else if (event.key === 'Enter' && current >= 0) {
      event.preventDefault();
      const node = options[current];
      if (node.dataset.type === 'dir') this.open(node.dataset.path); else this.toggle(node);
    } else if (event.key === ' ' && current >= 0) {
      event.preventDefault();
      this.toggle(options[current]);
    } else if (event.key === 'Backspace') {
      event.preventDefault();
      this.open(parentOf(this.folder));
    } else if (event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
      // Type-ahead: the first name that begins with what was typed.
      const now = Date.now();
      this.typed = (now - this.typedAt < TYPE_AHEAD_MS ? this.typed : '') + event.key.toLowerCase();
      this.typedAt = now;
      const found = options.find((node) => node.dataset.name && node.dataset.name.startsWith(this.typed));
      if (found) this.focusOption(found);
    }
  }

  choose() {
    const paths = this.mode === 'sources' ? [...this.picked] : [this.folder];
    if (this.mode === 'sources' && paths.length === 0) {
      $('picker-status').textContent = 'Pick at least one item (Space or a click), or Cancel.';
      return;
    }
    this.dialog.close();
    this.onChoose(paths, this.folder);
  }
}

// The "New copy" / "New move" dialog. `started(taskid, title)` is called
// once the task is in the store.
export class StartDialog {
  constructor(started) {
    this.started = started;
    this.picker = new Picker();
    this.dialog = $('start-dialog');
    this.sources = [];
    this.destination = '';
    this.lastFolder = '/';
    $('choose-sources').addEventListener('click', () =>
      this.picker.show('sources', this.lastFolder, (paths, folder) => {
        this.lastFolder = folder;
        for (const path of paths) if (!this.sources.includes(path)) this.sources.push(path);
        this.render();
        $('choose-destination').focus();
      }));
    $('choose-destination').addEventListener('click', () =>
      this.picker.show('destination', this.destination || this.lastFolder, ([folder]) => {
        this.destination = folder;
        this.render();
        $('start-go').focus();
      }));
    $('start-go').addEventListener('click', () => this.start());
    $('start-cancel').addEventListener('click', () => this.dialog.close());
  }

  show(mode) {
    this.mode = mode;
    this.sources = [];
    this.destination = '';
    const words = mode === 'move' ? ['New move', 'What to move', 'Start move'] : ['New copy', 'What to copy', 'Start copy'];
    $('start-heading').textContent = words[0];
    $('start-form').querySelector('legend').textContent = words[1];
    $('start-go').textContent = words[2];
    $('start-error').textContent = '';
    $('existing-replace').checked = true;
    this.render();
    this.dialog.showModal();
    $('choose-sources').focus();
  }

  render() {
    $('start-sources').replaceChildren(...this.sources.map((path) => {
      const item = element('li', 'path', path);
      const remove = element('button', '', 'Remove');
      remove.type = 'button';
      remove.setAttribute('aria-label', 'Remove ' + path);
      remove.addEventListener('click', () => {
        this.sources = this.sources.filter((p) => p !== path);
        this.render();
        $('choose-sources').focus();
      });
      item.append(' ', remove);
      return item;
    }));
    $('start-sources-empty').hidden = this.sources.length > 0;
    $('start-destination').textContent = this.destination || 'No folder chosen yet.';
  }

  async start() {
    if (this.sources.length === 0 || !this.destination) {
      $('start-error').textContent = 'Choose what to ' + this.mode + ' and where to.';
      return;
    }
    const existing = document.querySelector('input[name=existing]:checked').value;
    $('start-go').disabled = true;
    $('start-error').textContent = '';
    try {
      const data = await callApi('start', { mode: this.mode, sources: this.sources, destination: this.destination,
                                            existing }, COPY_API);
      this.dialog.close();
      this.started(String(data.taskid));
    } catch (error) {
      $('start-error').textContent = refusalText(error);
    } finally {
      $('start-go').disabled = false;
    }
  }
}
