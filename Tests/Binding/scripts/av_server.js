// An AV server written against the module, on the session that it opens to a native device, which
// logs in as the AV client and makes its requests. Usage: node av_server.js UID KEY SECURITY_MODE [REFUSAL],
// where REFUSAL names a password function that must turn the client away: "throws", or "nonumber", which
// gives the right password and returns no number.
'use strict';
const entry = require('../entry.js');

const kDone = 0x7f10;
const kPassword = 'script password';

function must(what, result) {
  if (result < 0) throw new Error(`${what} answered ${result}`);
  return result;
}

const refusals = {
  throws: () => { throw new Error('no passwords today'); },
  nonumber: (account, out) => { out[0] = kPassword; },
};

const [uid, key, security, refusal] = process.argv.slice(2);
must('PELX_Initialize2', entry.PELX_Initialize2(0));
must('avInitialize', entry.avInitialize(2));
const sid = must('PELX_Get_SessionID', entry.PELX_Get_SessionID());
must('PELX_Connect_ByUIDEx', entry.PELX_Connect_ByUIDEx(uid, sid, { auth_key: key, timeout: 20 }));
if (refusal) {
  const refused = {};
  const code = entry.avServStartEx({
    pelx_session_id: sid, timeout_sec: 5, resend: 1, security_mode: +security,
    password_auth: refusals[refusal],
  }, refused);
  console.log(`start answered ${code}`);
  entry.avDeInitialize();
  entry.PELX_Session_Close(sid);
  entry.PELX_DeInitialize();
  process.exit(0);
}
const started = {};
const av = must('avServStartEx', entry.avServStartEx({
  pelx_session_id: sid, timeout_sec: 20, resend: 1, security_mode: +security,
  password_auth: (account, out) => { out[0] = account === 'admin' ? kPassword : ''; return 0; },
  token_request: (index, identity, description, out) => { out[0] = `token of ${identity}`; return 7; },
  token_delete: () => 3,
  identity_array_request: (index, out) => { out[0] = 'first'; out[1] = 'second'; out[2] = 'x'.repeat(150); return 0; },
  ability_request: (index, out) => { out[0] = 'abc'; return 0; },
  change_password_request: () => { throw new Error('no changes here'); },
  json_request: (index, func, args, out) => { out[0] = JSON.stringify({ func, args: JSON.parse(args) }); return 0; },
}, started));
console.log(`serving ${started.account_or_identity} auth ${started.auth_type} resend ${started.resend}`);

// Requests arrive while the script is idle; the client says when it is done.
const ioType = [0];
const ioBuffer = new Uint8Array(16);
const poll = setInterval(() => {
  if (entry.avRecvIOCtrl(av, ioType, ioBuffer, 0) >= 0 && ioType[0] === kDone) {
    clearInterval(poll);
    console.log(`stopped ${entry.avServStop(av)}`);
    entry.avDeInitialize();
    entry.PELX_Session_Close(sid);
    entry.PELX_DeInitialize();
  }
}, 20);
process.on('uncaughtException', (error) => console.log(`script threw: ${error.message}`));
