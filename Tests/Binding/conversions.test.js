// How the methods convert script values: the error texts, the first failure thrown after the call, unchecked
// numbers, typed arrays, input objects and output arrays.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const entry = require('./entry.js');

/// Runs a call that must throw exactly this message, with no code.
function throwsText(call, message) {
  assert.throws(call, (error) => {
    assert.strictEqual(error.message, message);
    assert.strictEqual(error.code, undefined);
    return true;
  });
}

test('a value of the wrong type throws the checking function\'s text', () => {
  const cases = [
    [() => entry.PELX_Session_Close('3'), 'GetInt32: invalid value type string'],
    [() => entry.PELX_Connect_Stop_BySID(null), 'GetInt32: invalid value type null'],
    [() => entry.avClientSetRecvBufMaxSize(0), 'GetUInt32: invalid value type undefined'],
    [() => entry.PELX_Set_Master_Pub_Key(5), 'GetString: invalid value type number'],
    [() => entry.PELX_Set_Connection_Option(undefined), 'GetPropertyInt32: invalid value type undefined'],
    [() => entry.PELX_Set_Log_Attr({ path: 7 }), 'GetString: invalid value type number'],
    [() => entry.avSendIOCtrl(0, 1, new Int8Array(4)), 'GetData: invalid value type int8 array'],
    [() => entry.avSendIOCtrl(0, 1, new ArrayBuffer(4)), 'GetData: input is not a TypeArray'],
    [() => entry.avSendIOCtrl(0, 1, 4), 'GetData: input is not a TypeArray'],
    [() => entry.P2PTunnelAgent_StopPortMapping_byIndexArray(new Int32Array(2)),
      'GetUint32Data: invalid value type int32 array'],
    [() => entry.PELX_Check_Device_OnlineEx('X', {}, {}, 1, new Uint32Array(1)),
      'GetInt32Data: invalid value type uint32 array'],
    [() => entry.avRecvIOCtrl(0, {}, new Uint8Array(4), 0), 'SetArrayElementUInt32: input is not array'],
    [() => entry.avRecvIOCtrl(0, 'x', new Uint8Array(4), 0), 'SetArrayElementUInt32: invalid value type string'],
  ];
  for (const [call, message] of cases) throwsText(call, message);
});

test('an output object that is no array still receives its element, after the error', () => {
  const ioType = { kept: 1 };
  throwsText(() => entry.avRecvIOCtrl(0, ioType, new Uint8Array(4), 0), 'SetArrayElementUInt32: input is not array');
  assert.deepStrictEqual(ioType, { 0: 0, kept: 1 });
});

test('the first failure is thrown once the call and its outputs have run', () => {
  const ioType = [7];
  // Three conversions fail; the call still runs and writes its output, and the first text is thrown.
  throwsText(() => entry.avRecvIOCtrl('x', ioType, new Int8Array(2), null), 'GetInt32: invalid value type string');
  assert.deepStrictEqual(ioType, [0]);
});

test('unchecked numbers take 0 for another type, and their low bits', () => {
  // A string port is no error; the core starts on port 0.
  assert.strictEqual(entry.PELX_Initialize2('3'), 0);
  assert.strictEqual(entry.PELX_DeInitialize(), 0);
  // An object gives 0 sessions, which the core refuses; 2**32 + 4 gives 4, which it takes.
  assert.strictEqual(entry.PELX_Set_Max_Session_Number({}), -46);
  assert.strictEqual(entry.PELX_Set_Max_Session_Number(2 ** 32 + 4), 0);
});

test('a missing property reads as 0 or null and throws nothing', () => {
  assert.strictEqual(entry.PELX_Set_Connection_Option({}), 0);
  assert.strictEqual(entry.PELX_Set_Log_Attr({ log_level: 0 }), 0);
});

test('outputs with a condition stay untouched when it fails', () => {
  const results = ['kept'];
  assert.strictEqual(entry.PELX_Lan_Search(results, 0, 1000), -46);
  assert.deepStrictEqual(results, ['kept']);
  const info = { kept: 1 };
  assert.strictEqual(entry.PELX_Session_Check_Ex(0, info), -12);
  assert.deepStrictEqual(info, { kept: 1 });
  const response = ['kept'];
  assert.ok(entry.avSendJSONCtrlRequest(0, '{}', response, 1) < 0);
  assert.deepStrictEqual(response, ['kept']);
});

test('outputs marked always are written after a failed call', () => {
  const token = ['old'];
  const status = [9];
  assert.strictEqual(entry.avClientRequestTokenWithIdentity(0, 'id', 'desc', token, status, 1), -20019);
  assert.deepStrictEqual([token, status], [[''], [0]]);
  const sizes = [[5], [5], [5], [5]];
  assert.strictEqual(entry.avRecvFrameData2(0, new Uint8Array(4), ...sizes.slice(0, 2), new Uint8Array(4),
    ...sizes.slice(2)), -20019);
  assert.deepStrictEqual(sizes, [[0], [0], [0], [0]]);
  const status_out = { kept: 1 };
  assert.strictEqual(entry.RDT_Status_Check(0, status_out), -10000);
  assert.deepStrictEqual(status_out,
    { kept: 1, Timeout: 0, TimeoutThreshold: 0, BufSizeInSendQueue: 0, BufSizeInRecvQueue: 0 });
});

test('a 32-bit typed array reaches the library as the elements that it holds', () => {
  // The abort flag is element 0 of an Int32Array of one element: raised before the call, it ends the check
  // at its first look; read as a count of bytes, the view would hand the library no flag at all.
  assert.strictEqual(entry.PELX_Initialize2(0), 0);
  const input = { authentication_type: 0, auth_key: 'Key12345' };
  assert.strictEqual(entry.PELX_Check_Device_OnlineEx('LABCAMERA00000000001', input, {}, 5000, new Int32Array([1])),
    -52);
  assert.strictEqual(entry.PELX_DeInitialize(), 0);
});
