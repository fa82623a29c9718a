// An AV server that ends its connection with avServExit while a request of its client waits for the script
// thread: once it says "busy" the client asks, and the script stays busy until the request is in, so that
// the read thread waits, holding the connection, when the exit comes. Usage: node av_exit.js UID KEY
'use strict';
const entry = require('../entry.js');

const kBusyMs = 1000; // far longer than a request takes to arrive in the lab's network

function must(what, result) {
  if (result < 0) throw new Error(`${what} answered ${result}`);
  return result;
}

const [uid, key] = process.argv.slice(2);
must('PELX_Initialize2', entry.PELX_Initialize2(0));
must('avInitialize', entry.avInitialize(1));
const sid = must('PELX_Get_SessionID', entry.PELX_Get_SessionID());
must('PELX_Connect_ByUIDEx', entry.PELX_Connect_ByUIDEx(uid, sid, { auth_key: key, timeout: 20 }));
let asked = 0;
const av = must('avServStartEx', entry.avServStartEx({
  pelx_session_id: sid, timeout_sec: 20, resend: 1,
  password_auth: (account, out) => { out[0] = 'script password'; return 0; },
  token_request: (index, identity, description, out) => { ++asked; out[0] = 'token'; return 0; },
}, {}));
console.log('busy');
for (const until = Date.now() + kBusyMs; Date.now() < until;);
entry.avServExit(sid, 0);
console.log(`served ${asked} during the exit`);
entry.avServStop(av);
entry.avDeInitialize();
entry.PELX_Session_Close(sid);
entry.PELX_DeInitialize();
