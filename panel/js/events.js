// The server's event stream (GET /events): the panel asks for data when
// the user's store or history committed, rather than on a timer. Read with
// fetch, not EventSource, so that it carries the session's CSRF token as
// every other request does.
import { SessionError, sessionCsrfToken } from './api.js';

const DEFAULT_RETRY_MS = 5000;

// Splits the text received so far into whole events (server-sent events
// format): their names, the last "retry:" given, and what is left over.
export function parseEvents(text, retryMs = DEFAULT_RETRY_MS) {
  const events = [];
  let retry = retryMs;
  const blocks = text.replace(/\r\n?/g, '\n').split('\n\n');
  const rest = blocks.pop();
  for (const block of blocks) {
    let name = null;
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) continue;  // a comment: the stream is alive
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = value;
      if (field === 'data' && name === null) name = 'message';
      if (field === 'retry' && /^\d+$/.test(value)) retry = Number(value);
    }
    if (name !== null) events.push(name);
  }
  return { events, retry, rest };
}

// Calls `onChange` for each change the server tells, from the first one
// (the watch is on) onwards, and `onState(connected)` as the stream comes
// and goes; connects again after the server's "retry:" wait. Ends for good
// once the session has ended, with `onSessionEnd`.
export function watchChanges({ onChange, onState, onSessionEnd }) {
  let retry = DEFAULT_RETRY_MS;
  const again = () => setTimeout(connect, retry);
  async function connect() {
    let response;
    try {
      const headers = { 'X-CSRF-Token': await sessionCsrfToken() };
      response = await fetch('/events', { credentials: 'same-origin', headers, cache: 'no-store' });
    } catch (error) {
      if (error instanceof SessionError) return onSessionEnd(error);
      onState(false);
      return again();
    }
    if (response.status === 401) return onSessionEnd(new SessionError());
    if (!response.ok || !response.body) {
      onState(false);
      return again();
    }
    onState(true);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const parsed = parseEvents(text + decoder.decode(value, { stream: true }), retry);
        text = parsed.rest;
        retry = parsed.retry;
        if (parsed.events.includes('change')) onChange();
      }
    } catch (error) {
      // The connection broke: connect again.
    }
    onState(false);
    again();
  }
  connect();
}
