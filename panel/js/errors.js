// The failures a worker records, in words. torq-copy names each failure's
// cause and reason from the same table as its terminal lines; for other
// workers the platform's code is put in words here.
import { operationName } from './records.js';

// The codes of the web file manager library, as the workers record them.
const ERROR_TEXT = {
  400: 'Failed',
  401: 'No such user',
  402: 'Permission denied',
  408: 'No such file or folder',
  414: 'Already exists',
  416: 'No space left on the device',
  418: 'Name too long',
  419: 'Is a folder',
  420: 'Input/output error',
  421: 'Too many links, or a loop of links',
  422: 'Cannot be moved to another device',
  423: 'Busy: in use by another program',
  424: 'Read-only file system',
};

const UNDONE_TEXT = { Copy: 'Could not be copied', Move: 'Could not be moved' };

function capitalised(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The words for one failure (an "errors" entry or an "error_causes" one).
export function reasonOf(error, task) {
  if (!error || typeof error !== 'object') return String(error);
  // A cancelled copy records the item it had in hand, unfinished.
  if (error.cause === 'stopped' || (task.state === 'cancelled' && Number(error.code) === 400 && !error.reason)) {
    return 'Not finished: the task was cancelled';
  }
  if (typeof error.reason === 'string' && error.reason) return capitalised(error.reason);
  const code = Number(error.code);
  if (code === 400) return UNDONE_TEXT[operationName(task.record)] || ERROR_TEXT[400];
  return ERROR_TEXT[code] || ('Failed (error ' + String(error.code) + ')');
}

export function errorLine(error, task) {
  const text = reasonOf(error, task);
  return error && typeof error === 'object' && error.path !== undefined ? text + ': ' + String(error.path) : text;
}
