// The failures a worker records, in words.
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

export function errorLine(error, task) {
  if (!error || typeof error !== 'object') return String(error);
  const code = Number(error.code);
  let text = ERROR_TEXT[code] || ('Failed (error ' + String(error.code) + ')');
  if (code === 400) text = UNDONE_TEXT[operationName(task.record)] || text;
  // A cancelled copy records the item it had in hand, unfinished.
  if (task.state === 'cancelled' && code === 400) text = 'Not finished: the task was cancelled';
  return error.path !== undefined ? text + ': ' + String(error.path) : text;
}
