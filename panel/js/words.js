// Messages of the pages that depend on what the server answered.
import { duration } from './format.js';

// Why a login was refused; `retryAfter` is the header's seconds, if any.
export function loginRefusal(status, retryAfter) {
  if (status === 401) return 'The user name or the password is wrong, or this account may not log in.';
  if (status === 429) {
    const seconds = Number(retryAfter);
    const wait = Number.isFinite(seconds) && seconds > 0 ? 'Try again in ' + duration(seconds) + '.'
                                                           : 'Wait a little, then try again.';
    return 'Too many failed logins. ' + wait;
  }
  return 'The server could not log you in (status ' + status + '). Try again.';
}

// The panel's status line while the server cannot be reached.
export function unreachableText(seconds) {
  return 'The server cannot be reached. Trying again every ' + seconds +
         ' seconds; the list goes on by itself once it answers.';
}

// A token server's page once its session ended, by the cause that
// whySessionEnded found.
export function tokenSessionEndedText(why) {
  const cause = why === 'restarted' ? 'the server was restarted' : 'it expired or another tab replaced it';
  return 'This session has ended: ' + cause + '. Open the address with the access token again ' +
         '(the one torq-webapi serve printed, also kept in its token file) to go on.';
}
