// An RDT client written against the module: connects to the device UID with its key, creates a DTLS
// stream whose credentials a script function gives, sends a greeting and prints the answer.
// Usage: node rdt_client.js UID KEY IDENTITY PASSWORD
'use strict';
const entry = require('../entry.js');

const kChannel = 1;
const kTimeoutMs = 20000;

function must(what, result) {
  if (result < 0) throw new Error(`${what} answered ${result}`);
  return result;
}

function main(uid, key, identity, password) {
  must('PELX_Initialize2', entry.PELX_Initialize2(0));
  must('RDT_Initialize', entry.RDT_Initialize());
  const sid = must('PELX_Get_SessionID', entry.PELX_Get_SessionID());
  must('PELX_Connect_ByUIDEx', entry.PELX_Connect_ByUIDEx(uid, sid, { auth_key: key, timeout: 20 }));
  let asked = 0;
  const id = must('RDT_Client_Create', entry.RDT_Client_Create(sid, kChannel, (account, secret, given) => {
    ++asked;
    account[0] = identity;
    secret[0] = given;
  }, password, kTimeoutMs));
  console.log(`credentials asked ${asked} times`);
  must('RDT_Write', entry.RDT_Write(id, new TextEncoder().encode('hello')));
  // The answer lands in place, in a view that starts 16 bytes into its buffer.
  const store = new Uint8Array(64).fill(0x2e);
  const view = new Uint8Array(store.buffer, 16, 8);
  const got = must('RDT_Read', entry.RDT_Read(id, view, kTimeoutMs));
  console.log(`read ${got}: ${new TextDecoder().decode(store.subarray(0, 16 + got + 1))}`);
  const status = {};
  must('RDT_Status_Check', entry.RDT_Status_Check(id, status));
  console.log(`send queue ${status.BufSizeInSendQueue}`);
  must('RDT_Destroy', entry.RDT_Destroy(id));
  entry.PELX_Session_Close(sid);
  entry.RDT_DeInitialize();
  entry.PELX_DeInitialize();
}

main(...process.argv.slice(2));
