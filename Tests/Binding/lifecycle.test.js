// Every method reaches its library function: before any initialise each answers that module's code, and
// the initialises and their ends answer as the library does.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const entry = require('./entry.js');

const CORE_NOT_INITIALIZED = -12;
const CORE_INVALID_ARG = -46;
const AV_NOT_INITIALIZED = -20019;
const AV_INVALID_ARG = -20000;
const AV_JSON_FORMAT = -20044;
const RDT_NOT_INITIALIZED = -10000;
const TUNNEL_NOT_INITIALIZED = -30000;
const bytes = () => new Uint8Array(8);

// The methods whose library function returns nothing answer 0 whatever happened.
const beforeInitialise = [
  ['PELX_Setup_Session_Alive_Timeout', [10], 0],
  ['PELX_Get_SessionID', [], CORE_NOT_INITIALIZED],
  ['PELX_Connect_Stop_BySID', [0], CORE_NOT_INITIALIZED],
  ['PELX_Session_Close', [0], 0],
  ['PELX_Connect_ByUIDEx', ['LABCAMERA00000000001', 0, {}], CORE_NOT_INITIALIZED],
  ['PELX_Connect_ByUID_Parallel', ['LABCAMERA00000000001', 0], CORE_NOT_INITIALIZED],
  ['PELX_Session_Get_Free_Channel', [0], CORE_NOT_INITIALIZED],
  ['PELX_Session_Channel_OFF', [0, 1], CORE_NOT_INITIALIZED],
  ['PELX_WakeUp_Setup_Auto_WakeUp', [0], 0],
  ['PELX_Search_Device_Start', [10, 10], CORE_NOT_INITIALIZED],
  ['PELX_Setup_P2PConnection_Timeout', [5], 0],
  ['PELX_Check_Device_OnlineEx', ['LABCAMERA00000000001', {}, {}, 10, new Int32Array(1)], CORE_NOT_INITIALIZED],
  ['PELX_Check_Device_OnlineEx', ['LABCAMERA00000000001', {}, {}, 10, new Int32Array(0)], CORE_NOT_INITIALIZED],
  ['PELX_Setup_LANConnection_Timeout', [5], 0],
  ['PELX_Session_Read', [0, bytes(), 0, 0], CORE_NOT_INITIALIZED],
  ['PELX_Session_Write', [0, bytes(), 0], CORE_NOT_INITIALIZED],
  ['PELX_Session_Channel_ON', [0, 1], CORE_NOT_INITIALIZED],
  ['PELX_Session_Channel_Check_ON_OFF', [0, 1], CORE_NOT_INITIALIZED],
  ['PELX_Set_Partial_Encryption', [0, 1], CORE_NOT_INITIALIZED],
  ['PELX_TCPRelayOnly_TurnOn', [], 0],
  ['PELX_Set_LanSearchPort', [0], 0],
  ['PELX_DeInitialize', [], CORE_NOT_INITIALIZED],
  ['QOVA_SDK_Set_Region_Code', ['us'], 0],
  ['QOVA_Set_Log_Attr', [{ log_level: 3 }], 0],
  ['AV_Set_Log_Attr', [{}], 0],
  ['avDeInitialize', [], AV_NOT_INITIALIZED],
  ['avClientRequestChangeServerPassword', [0, 'admin', 'old', 'new', [], 1], AV_NOT_INITIALIZED],
  ['avClientStartEx', [{}, {}], AV_INVALID_ARG],
  ['avClientSetRecvBufMaxSize', [0, 1], AV_NOT_INITIALIZED],
  ['avSendIOCtrlExit', [0], AV_NOT_INITIALIZED],
  ['avClientStop', [0], 0],
  ['avClientExit', [0, 0], 0],
  ['avServStop', [0], AV_NOT_INITIALIZED],
  ['avServExit', [0, 0], 0],
  ['avSendAudioData', [0, bytes(), bytes()], AV_NOT_INITIALIZED],
  ['avSendIOCtrl', [0, 1, bytes()], AV_NOT_INITIALIZED],
  ['avRecvIOCtrl', [0, [], bytes(), 0], AV_NOT_INITIALIZED],
  ['avClientCleanVideoBuf', [0], AV_NOT_INITIALIZED],
  ['avServSetResendSize', [0, 1], 0],
  ['avSendFrameData', [0, bytes(), bytes()], AV_NOT_INITIALIZED],
  ['avServResetBuffer', [0, 0, 0], AV_NOT_INITIALIZED],
  ['avClientCleanAudioBuf', [0], AV_NOT_INITIALIZED],
  ['avSendJSONCtrlRequest', [0, 'not json', [], 1], AV_JSON_FORMAT],
  ['avClientCleanBuf', [0], AV_NOT_INITIALIZED],
  ['avClientCleanLocalBuf', [0], AV_NOT_INITIALIZED],
  ['avClientCleanLocalVideoBuf', [0], AV_NOT_INITIALIZED],
  ['avClientRecvBufUsageRate', [0], AV_NOT_INITIALIZED],
  ['avClientRequestDeleteTokenWithIdentity', [0, 'id', [], 1], AV_NOT_INITIALIZED],
  ['avClientRequestIdentityArray', [0, [], [], 1], AV_NOT_INITIALIZED],
  ['avClientRequestServerAbility', [0, [], 1], AV_NOT_INITIALIZED],
  ['avRecvAudioData', [0, bytes(), bytes(), []], AV_NOT_INITIALIZED],
  ['avSetAudioLostCondition', [0, 0], AV_NOT_INITIALIZED],
  ['P2PTunnel_Set_Log_Attr', [{}], 0],
  ['P2PTunnelSetConnectionOption', [0], 0],
  ['P2PTunnel_LastIOTime', [0], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnel_SetBufSize', [0, 1024], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnel_SetTcpRecvBufSize', [1024], 0],
  ['P2PTunnelAgentDeInitialize', [], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_GetFreeSession', [], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_Disconnect', [0], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_Abort', [0], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_PortMapping', [0, 1, 2], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_ServiceMapping', [0, 1, 'web'], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_StopPortMapping', [0], 0],
  ['P2PTunnelAgent_StopServiceMapping', [0], 0],
  ['P2PTunnelAgent_StopPortMapping_byIndexArray', [new Uint32Array(2)], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_Connect_Stop', ['LABCAMERA00000000001'], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_Connect_Stop_Parallel', ['LABCAMERA00000000001', 0], TUNNEL_NOT_INITIALIZED],
  ['P2PTunnelAgent_Attach_Connect_Stop', [0, 0], TUNNEL_NOT_INITIALIZED],
  ['RDT_Set_Max_Channel_Number', [8], 0],
  ['RDT_DeInitialize', [], RDT_NOT_INITIALIZED],
  ['RDT_Create_Exit', [0, 0], RDT_NOT_INITIALIZED],
  ['RDT_Destroy', [0], RDT_NOT_INITIALIZED],
  ['RDT_Abort', [0], RDT_NOT_INITIALIZED],
  ['RDT_Set_Max_SendBuffer_Size', [0, 65536], RDT_NOT_INITIALIZED],
  ['RDT_Flush', [0], RDT_NOT_INITIALIZED],
  ['RDT_Write', [0, bytes()], RDT_NOT_INITIALIZED],
  ['RDT_Read', [0, bytes(), 0], RDT_NOT_INITIALIZED],
  ['RDT_Set_Log_Path', ['rdt.log', 4096], 0],
  ['RDT_Set_Log_Attr', [{}], 0],
  ['RDT_Set_MaxPacketDataSize', [1024], 0],
];

test('before any initialise each method answers its module\'s code', () => {
  for (const [name, args, expected] of beforeInitialise) {
    assert.strictEqual(entry[name](...args), expected, name);
  }
});

test('the tunnel agent starts the core itself, and ends it', () => {
  assert.strictEqual(entry.P2PTunnelAgentInitialize(4), 0);
  assert.ok(entry.P2PTunnelAgent_GetFreeSession() >= 0);
  assert.strictEqual(entry.P2PTunnelAgentDeInitialize(), 0);
  // The flag takes the low 8 bits: 256 starts without the LAN-direct path.
  assert.strictEqual(entry.P2PTunnelAgentInitialize2(4, 256), 0);
  assert.strictEqual(entry.P2PTunnelAgentDeInitialize(), 0);
  assert.strictEqual(entry.P2PTunnelAgentDeInitialize(), TUNNEL_NOT_INITIALIZED);
});

test('a server start before avInitialize answers at once and writes nothing', () => {
  const result = { kept: 1 };
  assert.strictEqual(entry.avServStartEx({ password_auth: () => 0 }, result), AV_NOT_INITIALIZED);
  assert.deepStrictEqual(result, { kept: 1 });
});

test('the AV state and RDT live from their initialise to their end, inside the core\'s', () => {
  assert.strictEqual(entry.PELX_Initialize2(0), 0);
  // A maximum of 0 still gives one AV index.
  assert.strictEqual(entry.avInitialize(0), 1);
  // With the state prepared the stop reaches the library, also for an index outside the tables.
  assert.strictEqual(entry.avServStop(5), 0);
  assert.strictEqual(entry.avDeInitialize(), 0);
  assert.strictEqual(entry.avServStop(0), AV_NOT_INITIALIZED);
  assert.ok(entry.RDT_Initialize() >= 0);
  assert.strictEqual(entry.RDT_DeInitialize(), 0);
  assert.strictEqual(entry.PELX_DeInitialize(), 0);
});
