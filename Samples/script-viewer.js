// script-viewer: pelx-viewer's counterpart in script, on the module "entry". Connects to a pelx-camera
// that sends made-up frames, logs in over DTLS, checks each frame against its digest, watches how full its
// receive buffer is, and answers the camera's end of stream with the number that arrived intact.
// Usage: node script-viewer.js UID, with PELX_PASSWORD (the account's password), PELX_AUTH_KEY (the
// device's key) and PELX_LIBRARY (the path of libPELXAPIs_ALL.so, which registers the module when loaded).
'use strict';
const crypto = require('node:crypto');

const holder = { exports: {} };
process.dlopen(holder, process.env.PELX_LIBRARY || 'libPELXAPIs_ALL.so');
const entry = holder.exports;

const kStreamEnd = 0x7f00;
const kStreamReceived = 0x7f01;
const kSecurityDtls = 1;
const kNoFrameYet = -20012;
const kFrameInfoBytes = 48;
const kWaitMs = 5;

function must(what, result) {
  if (result < 0) throw new Error(`${what} answered ${result}`);
  return result;
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function main(uid) {
  must('PELX_Initialize2', entry.PELX_Initialize2(0));
  must('avInitialize', entry.avInitialize(1));
  const sid = must('PELX_Get_SessionID', entry.PELX_Get_SessionID());
  must('PELX_Connect_ByUIDEx', entry.PELX_Connect_ByUIDEx(uid, sid, { auth_key: process.env.PELX_AUTH_KEY, timeout: 20 }));
  const info = {};
  must('PELX_Session_Check_Ex', entry.PELX_Session_Check_Ex(sid, info));
  console.log(`connected to ${info.UID}`);

  const started = {};
  const av = must('avClientStartEx', entry.avClientStartEx({
    pelx_session_id: sid, timeout_sec: 30, account_or_identity: 'admin',
    password_or_token: process.env.PELX_PASSWORD, resend: 1, security_mode: kSecurityDtls,
  }, started));
  console.log(`logged in, security ${started.security_mode}, resend ${started.resend}`);

  // Frames are read in place from the middle of larger buffers, as views with an offset.
  const frameStore = new ArrayBuffer(2 << 20);
  const frame = new Uint8Array(frameStore, 16, frameStore.byteLength - 32);
  const infoStore = new ArrayBuffer(256);
  const frameInfo = new Uint8Array(infoStore, 8, 128);
  const [size, expected, infoSize, index] = [[0], [0], [0], [0]];
  let intact = 0;
  let damaged = 0;
  // The share of the receive buffer in use, asked before each take: a frame that is then taken was held.
  let bufferSeenInUse = 0;
  let bufferOutOfRange = 0;
  let total = -1;
  const ioType = [0];
  const ioBuffer = new Uint8Array(64);
  while (total < 0 || intact + damaged < total) {
    const inUse = entry.avClientRecvBufUsageRate(av);
    if (!(inUse >= 0 && inUse <= 1)) ++bufferOutOfRange;
    const got = entry.avRecvFrameData2(av, frame, size, expected, frameInfo, infoSize, index);
    if (got >= 0) {
      if (inUse > 0) ++bufferSeenInUse;
      const digest = crypto.createHash('sha256').update(frame.subarray(0, got)).digest();
      const sent = Buffer.from(frameInfo.buffer, frameInfo.byteOffset + 16, 32);
      if (infoSize[0] === kFrameInfoBytes && size[0] === got && digest.equals(sent)) ++intact; else ++damaged;
      continue;
    }
    if (got !== kNoFrameYet) throw new Error(`avRecvFrameData2 answered ${got}`);
    const io = entry.avRecvIOCtrl(av, ioType, ioBuffer, 0);
    if (io === 4 && ioType[0] === kStreamEnd) total = new DataView(ioBuffer.buffer).getUint32(0, true);
    sleep(kWaitMs);
  }
  console.log(`frames intact ${intact} damaged ${damaged} of ${total}`);
  console.log(`buffer in use before ${bufferSeenInUse} frames, out of range ${bufferOutOfRange} times`);
  const answer = new Uint8Array(4);
  new DataView(answer.buffer).setUint32(0, intact, true);
  // The camera may close the session as soon as it has the answer, before its acknowledgement is back.
  entry.avSendIOCtrl(av, kStreamReceived, answer);
  entry.avClientStop(av);
  entry.PELX_Session_Close(sid);
  entry.avDeInitialize();
  entry.PELX_DeInitialize();
}

main(process.argv[2]);
