// An AV client written against the module: it connects to a native device, logs in over DTLS, hears the
// device's video and audio, checking each frame against its number, then makes each request and checks the
// answers that the device's handlers gave. Usage: node av_client.js UID KEY PASSWORD VIDEO_FRAMES AUDIO_FRAMES
'use strict';
const entry = require('../entry.js');

const kDone = 0x7f10;
const kSecurityDtls = 1;
const kNoFrameYet = -20012;
const kTimeoutSec = 10;
const kWaitMs = 5; // the library offers no wait for the next frame
const kHearingMs = 20000;
const kAudioBytes = 160;

function must(what, result) {
  if (result < 0) throw new Error(`${what} answered ${result}`);
  return result;
}

function check(what, holds) {
  if (!holds) throw new Error(`wrong: ${what}`);
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function numberIn(info) {
  return new DataView(info.buffer, info.byteOffset).getUint32(4, true);
}

// The device numbers its frames in their information and fills them from the number.
function hear(av, videoFrames, audioFrames) {
  const frame = new Uint8Array(4096);
  const sound = new Uint8Array(512);
  const info = new Uint8Array(64);
  const [size, expected, infoSize, index, audioNumber] = [[0], [0], [0], [0], [0]];
  let video = 0;
  let audio = 0;
  const deadline = Date.now() + kHearingMs;
  while (video < videoFrames || audio < audioFrames) {
    if (Date.now() > deadline) throw new Error(`heard only ${audio} audio and ${video} video frames`);
    const got = entry.avRecvFrameData2(av, frame, size, expected, info, infoSize, index);
    if (got >= 0) {
      check(`video frame ${video}`, numberIn(info) === video && got === 300 + video * 500 &&
            frame.subarray(0, got).every((byte, i) => byte === ((video * 11 + i) & 0xff)));
      ++video;
    } else {
      check(`video answer ${got}`, got === kNoFrameYet);
    }
    const heard = entry.avRecvAudioData(av, sound, info, audioNumber);
    if (heard >= 0) {
      check(`audio frame ${audio} (number ${audioNumber[0]})`,
            numberIn(info) === audio && audioNumber[0] === audio && heard === kAudioBytes &&
            sound.subarray(0, heard).every((byte, i) => byte === ((audio + 3 * i) & 0xff)));
      ++audio;
    }
    if (got < 0 && heard < 0) sleep(kWaitMs);
  }
  console.log(`heard ${audio} audio frames and saw ${video} video frames intact`);
}

function makeEachRequest(av, password) {
  const token = [''];
  const status = [0];
  must('token', entry.avClientRequestTokenWithIdentity(av, 'viewer', 'phone', token, status, kTimeoutSec));
  check(`token ${token[0]} status ${status[0]}`, token[0] === 'token of viewer' && status[0] === 7);

  status[0] = 0;
  must('delete', entry.avClientRequestDeleteTokenWithIdentity(av, 'viewer', status, kTimeoutSec));
  check(`deletion status ${status[0]}`, status[0] === 3);

  // A reused array keeps the elements past the list.
  const identities = ['a', 'b', 'c', 'kept'];
  status[0] = 0;
  must('identities', entry.avClientRequestIdentityArray(av, identities, status, kTimeoutSec));
  check(`identities ${identities} status ${status[0]}`, status[0] === 4 &&
        JSON.stringify(identities) === JSON.stringify(['first', 'second', 'y'.repeat(119), 'kept']));

  const ability = [];
  must('ability', entry.avClientRequestServerAbility(av, ability, kTimeoutSec));
  check(`ability ${ability}`, ability.length === 1 && ability[0] === 'abc');

  const newKey = [];
  must('password change',
       entry.avClientRequestChangeServerPassword(av, 'admin', password, 'new password', newKey, kTimeoutSec));
  check(`new key ${newKey}`, typeof newKey[0] === 'string' && newKey[0].length === 8);
  console.log(`new key ${newKey[0]}`);
  // A refused change leaves the key as it was on the device, and the element empty.
  check('a refused change', entry.avClientRequestChangeServerPassword(av, 'admin', 'wrong', 'new password', newKey,
                                                                      kTimeoutSec) < 0 && newKey[0] === '');

  const response = [];
  must('json', entry.avSendJSONCtrlRequest(av, '{"func":"getTime","args":{"zone":2}}', response, kTimeoutSec));
  const answer = JSON.parse(response[0]);
  check(`json answer ${response[0]}`, answer.statusCode === 0 &&
        JSON.stringify(answer.content) === JSON.stringify({ zone: 2, time: 'noon' }));
}

const [uid, key, password, videoFrames, audioFrames] = process.argv.slice(2);
must('PELX_Initialize2', entry.PELX_Initialize2(0));
must('avInitialize', entry.avInitialize(1));
const sid = must('PELX_Get_SessionID', entry.PELX_Get_SessionID());
must('PELX_Connect_ByUIDEx', entry.PELX_Connect_ByUIDEx(uid, sid, { auth_key: key, timeout: 20 }));
const started = {};
const av = must('avClientStartEx', entry.avClientStartEx({
  pelx_session_id: sid, timeout_sec: kTimeoutSec, account_or_identity: 'admin', password_or_token: password,
  resend: 1, security_mode: kSecurityDtls,
}, started));
console.log(`logged in, security ${started.security_mode}, resend ${started.resend}`);
hear(av, +videoFrames, +audioFrames);
makeEachRequest(av, password);
must('avSendIOCtrl', entry.avSendIOCtrl(av, kDone, new Uint8Array([1, 2, 3, 4])));
entry.avClientStop(av);
entry.PELX_Session_Close(sid);
entry.avDeInitialize();
entry.PELX_DeInitialize();
console.log('ended');
