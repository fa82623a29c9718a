// An AV server written against the module, on the session that it opens to a native device, which
// logs in as the AV client. Usage: node av_server.js UID KEY SECURITY_MODE [CASE], where CASE is
//   (none)          serve every request, and some again in their refusing or empty form, while sending video
//                   and audio, until the client is done;
//   login:VARIANT   one start whose login functions are of that kind, then the end;
//   stop:WHEN       stop the server in the middle of a request, from inside its function ("callback") or
//                   while the request waits for the busy script ("outstanding").
'use strict';
const entry = require('../entry.js');

const kDone = 0x7f10;
// Where the script tells the client to make the request that the stop meets, and then that the stop has
// returned: a request that comes while the stop waits for the connection's lock is still served.
const kWordChannel = 1;
const kPassword = 'script password';
const kToken = 'token of viewer';
const kTickMs = 10;
const kFrameInfoBytes = 16;
const kKeyFrame = 1;
const kAudioBytes = 160;
const kRequestFrames = 1000000; // the first number of the frames sent from inside requests

function must(what, result) {
  if (result < 0) throw new Error(`${what} answered ${result}`);
  return result;
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// The client checks each frame against its number, which travels in the frame information.
function frameInformation(number) {
  const info = new Uint8Array(kFrameInfoBytes);
  const view = new DataView(info.buffer);
  info[2] = kKeyFrame;
  view.setUint32(4, number, true);
  return info;
}

function videoFrame(number) {
  const frame = new Uint8Array(200 + ((number * 97) % 1800));
  for (let i = 0; i < frame.length; ++i) frame[i] = (number * 7 + i) & 0xff;
  return frame;
}

function audioFrame(number) {
  const frame = new Uint8Array(kAudioBytes);
  for (let i = 0; i < frame.length; ++i) frame[i] = (number + 3 * i) & 0xff;
  return frame;
}

const [uid, key, security, kase = ''] = process.argv.slice(2);
const [what, variant] = kase.split(':');
must('PELX_Initialize2', entry.PELX_Initialize2(0));
must('avInitialize', entry.avInitialize(2));
const sid = must('PELX_Get_SessionID', entry.PELX_Get_SessionID());
must('PELX_Connect_ByUIDEx', entry.PELX_Connect_ByUIDEx(uid, sid, { auth_key: key, timeout: 20 }));

function sayStopped() {
  must('PELX_Session_Write', entry.PELX_Session_Write(sid, new Uint8Array([2]), kWordChannel));
}

function end() {
  entry.avDeInitialize();
  entry.PELX_Session_Close(sid);
  entry.PELX_DeInitialize();
  console.log('ended');
}

// A password function that gives the right password but no number must still refuse: only a number
// names a known account. A throw, or an answer that is no number, is the start's error.
const logins = {
  throws: { password_auth: () => { throw new Error('no passwords today'); } },
  absent: {},
  nonumber: { password_auth: (account, out) => { out[0] = kPassword; } },
  tokenaccepts: { token_auth: (identity, out) => { out[0] = identity === 'viewer' ? kToken : ''; return 0; } },
  tokenrefuses: { token_auth: (identity, out) => { out[0] = kToken; return -1; } },
};
if (what === 'login') {
  const started = {};
  const code = entry.avServStartEx({
    pelx_session_id: sid, timeout_sec: 5, resend: 1, security_mode: +security, ...logins[variant],
  }, started);
  console.log(`start answered ${code >= 0 ? 'an index' : code} for ${started.account_or_identity}`);
  if (code >= 0) entry.avServStop(code);
  end();
  process.exit(0);
}

let stopping = false;
let identityCalls = 0;
let abilityCalls = 0;
let requestFrames = 0;
const started = {};
const av = must('avServStartEx', entry.avServStartEx({
  pelx_session_id: sid, timeout_sec: 20, resend: 1, security_mode: +security,
  password_auth: (account, out) => { out[0] = account === 'admin' ? kPassword : ''; return 0; },
  token_request: (index, identity, description, out) => { out[0] = `token of ${identity}`; return 7; },
  token_delete: () => 3,
  // The second of each answers in its refusing or empty form.
  identity_array_request: (index, out) => {
    if (++identityCalls > 1) return -1;
    out[0] = 'first'; out[1] = 'second'; out[2] = 'x'.repeat(150);
    return 0;
  },
  ability_request: (index, out) => {
    if (++abilityCalls === 1) out[0] = 'abc';
    return 0;
  },
  change_password_request: () => { throw new Error('no changes here'); },
  json_request: (index, func, args, out) => {
    if (stopping) console.log('request served while the stop waits');
    if (func === 'stop') {
      console.log(`stopped inside the request ${entry.avServStop(index)}`);
      sayStopped();
      // The script ends once this request is answered.
      setImmediate(() => { clearInterval(tick); end(); });
    }
    if (func === 'broken') {
      out[0] = '{"not": json';
      return 9;
    }
    // An answer that is no number is the function's error, which no method of the script's owns.
    if (func === 'nonumber') {
      out[0] = '{}';
      return 'nine';
    }
    // A frame sent from inside a request, which may itself be served inside the tick's send, is numbered
    // apart from the tick's frames.
    if (func === 'getTime') {
      const number = kRequestFrames + requestFrames;
      if (entry.avSendFrameData(index, videoFrame(number), frameInformation(number)) >= 0) ++requestFrames;
    }
    out[0] = JSON.stringify({ func, args: JSON.parse(args) });
    return 0;
  },
}, started));
console.log(`serving ${started.account_or_identity} auth ${started.auth_type} resend ${started.resend}`);
process.on('uncaughtException', (error) => console.log(`script threw: ${error.message}`));

// Requests arrive while the script sends; the client says when it is done.
const ioType = [0];
const ioBuffer = new Uint8Array(16);
let video = 0;
let audio = 0;
let tick = null;
if (what === 'stop') {
  // The client makes its request on a word on a session channel, sent once the start has returned: a stop
  // from inside a request that came before would end the start instead.
  must('PELX_Session_Channel_ON', entry.PELX_Session_Channel_ON(sid, kWordChannel));
  must('PELX_Session_Write', entry.PELX_Session_Write(sid, new Uint8Array([1]), kWordChannel));
}
if (what === 'stop' && variant === 'outstanding') {
  // The script sleeps as soon as its word is out: no AV method in between serves the client's request,
  // which then waits for the busy script.
  sleep(1000);
  stopping = true;
  console.log(`stopped while a request waits ${entry.avServStop(av)}`);
  sayStopped();
  end();
} else {
  tick = setInterval(() => {
    const io = entry.avRecvIOCtrl(av, ioType, ioBuffer, 0);
    if (io >= 0 && ioType[0] === kDone) {
      clearInterval(tick);
      console.log(`sent ${video} frames and ${audio} audio frames`);
      console.log(`stopped ${entry.avServStop(av)}`);
      end();
      return;
    }
    if (what === 'stop') return;
    // A refused frame keeps its number, so the client sees every number in order.
    if (entry.avSendFrameData(av, videoFrame(video), frameInformation(video)) >= 0) ++video;
    if (entry.avSendAudioData(av, audioFrame(audio), frameInformation(audio)) >= 0) ++audio;
  }, kTickMs);
}
