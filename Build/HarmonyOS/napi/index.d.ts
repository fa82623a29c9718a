// The module "entry": each method calls the library function of the same name once and returns its
// result. A conversion that fails throws when the method returns, after the call has run with 0 or null
// in that place. An output array receives its value in element 0 (or one element a result, for lists).

export interface LogAttr { path?: string; log_level?: number; file_max_size?: number; file_max_count?: number; }
export interface ConnectInput { authentication_type?: number; auth_key?: string; device_region?: string; timeout?: number; }
export interface CheckDeviceInput { authentication_type?: number; auth_key?: string; device_region?: string; }
export interface CheckDeviceOutput { Status?: number; LastLoginTimestamp?: number; }
export interface ConnectOption {
  IsParallel?: number; IsLowConnectionBandwidth?: number; IsP2PRequestRoundRobin?: number;
  IsNotToCheckLanIpforP2P?: number; IsServer?: number;
}
export interface SessionInfo {
  Mode?: number; CorD?: number; UID?: string; RemoteIP?: string; RemotePort?: number;
  TX_Packetcount?: number; RX_Packetcount?: number; PELXVersion?: number; VID?: number; PID?: number;
  GID?: number; isSecure?: number; LocalNatType?: number; RemoteNatType?: number; RelayType?: number;
  NetState?: number; RemoteWANIP?: string; RemoteWANPort?: number; isOrvila?: number; isUseAuthkey?: number;
}
export interface LanSearchResult { UID: string; IP: string; port: number; }
export interface DeviceSearchResult { UID: string; IP: string; DeviceName: string; port: number; nNew: number; }
export interface AVClientStartIn {
  pelx_session_id?: number; pelx_channel_id?: number; timeout_sec?: number; account_or_identity?: string;
  password_or_token?: string; resend?: number; security_mode?: number; auth_type?: number;
  sync_recv_data?: number; dtls_cipher_suites?: string;
}
export interface AVClientStartOut {
  server_type?: number; resend?: number; two_way_streaming?: number; sync_recv_data?: number; security_mode?: number;
}
export interface RDTStatus { Timeout?: number; TimeoutThreshold?: number; BufSizeInSendQueue?: number; BufSizeInRecvQueue?: number; }

export const QOVA_SDK_Set_Region_Code: (region: string) => number;
export const QOVA_Set_Log_Attr: (attr: LogAttr) => number;
export const PELX_Set_Log_Attr: (attr: LogAttr) => number;
export const PELX_Setup_Session_Alive_Timeout: (nTimeout: number) => number;
export const PELX_Initialize2: (UDPPort: number) => number;
export const PELX_DeInitialize: () => number;
export const PELX_Get_Version_String: () => string;
export const PELX_Lan_Search: (results: LanSearchResult[], nArrayLen: number, nWaitTimeMs: number) => number;
export const PELX_Connect_Stop_BySID: (SID: number) => number;
export const PELX_Session_Close: (SID: number) => number;
export const PELX_Get_SessionID: () => number;
export const PELX_Connect_ByUIDEx: (cszUID: string, SID: number, input: ConnectInput) => number;
export const PELX_Connect_ByUID_Parallel: (UID: string, SID: number) => number;
export const PELX_Session_Check_Ex: (SID: number, info: SessionInfo) => number;
export const PELX_Session_Get_Free_Channel: (SID: number) => number;
export const PELX_Session_Channel_OFF: (SID: number, ChID: number) => number;
export const PELX_WakeUp_Setup_Auto_WakeUp: (nEnableAutoWakeUp: number) => number;
export const PELX_Search_Device_Start: (nWaitTimeMs: number, nSendIntervalMs: number) => number;
export const PELX_Search_Device_Result: (results: DeviceSearchResult[], nArrayLen: number, nGetAll: number) => number;
export const PELX_Search_Device_Stop: () => number;
export const PELX_Setup_P2PConnection_Timeout: (nTimeout: number) => number;
export const PELX_Check_Device_OnlineEx: (UID: string, input: CheckDeviceInput, output: CheckDeviceOutput,
                                          timeout_ms: number, abort: Int32Array) => number;
export const PELX_Set_Connection_Option: (option: ConnectOption) => number;
export const PELX_Setup_LANConnection_Timeout: (nTimeout: number) => number;
export const PELX_Set_Max_Session_Number: (num: number) => number;
export const PELX_Session_Read: (SID: number, Buf: Uint8Array, Timeout_ms: number, ChID: number) => number;
export const PELX_Session_Write: (SID: number, Buf: Uint8Array, ChID: number) => number;
export const PELX_Session_Channel_ON: (SID: number, ChID: number) => number;
export const PELX_Session_Channel_Check_ON_OFF: (SID: number, ChID: number) => number;
export const PELX_Set_Partial_Encryption: (nPELXSessionID: number, bPartialEncryption: number) => number;
export const PELX_TCPRelayOnly_TurnOn: () => number;
export const PELX_ReInitSocket: (nUDPPort: number) => number;
export const PELX_Set_LanSearchPort: (nPort: number) => number;
export const PELX_Set_Master_Pub_Key: (masterKey: string) => number;
export const AV_Set_Log_Attr: (attr: LogAttr) => number;
export const avInitialize: (nMaxNumAllowed: number) => number;
export const avDeInitialize: () => number;
export const avGetAVApiVersionString: () => string;
export const avClientRequestChangeServerPassword: (av_index: number, account: string, old_password: string,
                                                   new_password: string, new_key: string[], timeout_sec: number) => number;
export const avClientStartEx: (input: AVClientStartIn, output: AVClientStartOut) => number;
export const avClientSetRecvBufMaxSize: (avIndex: number, size: number) => number;
export const avSendIOCtrlExit: (avIndex: number) => number;
export const avClientStop: (avIndex: number) => number;
export const avClientExit: (SID: number, ChID: number) => number;
export const avServStop: (avIndex: number) => number;
export const avServExit: (nSID: number, ChID: number) => number;
export const avSendAudioData: (avIndex: number, data: Uint8Array, pFrmInfo: Uint8Array) => number;
export const avSendIOCtrl: (avIndex: number, ioType: number, ioCtrlBuf: Uint8Array) => number;
export const avRecvIOCtrl: (avIndex: number, ioType: number[], ioCtrlBuf: Uint8Array, timeout_ms: number) => number;
export const avClientCleanVideoBuf: (nAVChannelID: number) => number;
export const avRecvFrameData2: (avIndex: number, abFrameData: Uint8Array, actualFrameSize: number[],
                                expectedFrameSize: number[], abFrameInfo: Uint8Array, actualFrameInfoSize: number[],
                                frameIndex: number[]) => number;
export interface AVServStartIn {
  pelx_session_id?: number; pelx_channel_id?: number; timeout_sec?: number; server_type?: number; resend?: number;
  security_mode?: number; dtls_cipher_suites?: string;
  password_auth?: (account: string, out: string[], password_buf_size: number) => number;
  token_auth?: (identity: string, out: string[], token_buf_size: number) => number;
  token_request?: (av_index: number, identity: string, identity_description: string, out: string[],
                   token_buf_size: number) => number;
  token_delete?: (av_index: number, identity: string) => number;
  identity_array_request?: (av_index: number, out: string[]) => number;
  ability_request?: (av_index: number, out: string[]) => number;
  change_password_request?: (av_index: number, account: string, old_password: string, new_password: string,
                             new_pelx_authkey: string) => number;
  json_request?: (av_index: number, func: string, args: string, out: string[]) => number;
}
export interface AVServStartOut { resend?: number; two_way_streaming?: number; auth_type?: number; account_or_identity?: string; }
export const avServStartEx: (input: AVServStartIn, output: AVServStartOut) => number;
export const avServSetResendSize: (avIndex: number, nSize: number) => number;
export const avSendFrameData: (avIndex: number, data: Uint8Array, pFrmInfo: Uint8Array) => number;
export const avServResetBuffer: (avIndex: number, eTarget: number, Timeout_ms: number) => number;
export const avClientCleanAudioBuf: (nAVChannelID: number) => number;
export const avSendJSONCtrlRequest: (av_index: number, json_request: string, response: string[], timeout_sec: number) => number;
export const avClientCleanBuf: (nAVChannelID: number) => number;
export const avClientCleanLocalBuf: (nAVChannelID: number) => number;
export const avClientCleanLocalVideoBuf: (nAVChannelID: number) => number;
export const avClientRecvBufUsageRate: (nAVChannelID: number) => number;
export const avClientRequestTokenWithIdentity: (av_index: number, identity: string, identity_description: string,
                                                token: string[], status_code: number[], timeout_sec: number) => number;
export const avClientRequestDeleteTokenWithIdentity: (av_index: number, identity: string, status_code: number[],
                                                      timeout_sec: number) => number;
export const avClientRequestIdentityArray: (av_index: number, identities: string[], status_code: number[],
                                            timeout_sec: number) => number;
export const avClientRequestServerAbility: (av_index: number, ability: string[], timeout_sec: number) => number;
export const avRecvAudioData: (avIndex: number, buf: Uint8Array, pFrmInfo: Uint8Array, frameNumber: number[]) => number;
export const avSetAudioLostCondition: (nAVChannelID: number, lostCondition: number) => number;
export const P2PTunnel_Version_String: () => string;
export const P2PTunnel_Set_Log_Attr: (attr: LogAttr) => number;
export const P2PTunnelSetConnectionOption: (type: number) => number;
export const P2PTunnel_LastIOTime: (nSessionID: number) => number;
export const P2PTunnel_SetBufSize: (nSessionID: number, nSize: number) => number;
export const P2PTunnel_SetTcpRecvBufSize: (nSize: number) => number;
export const P2PTunnelAgentInitialize: (nMaxConnection: number) => number;
export const P2PTunnelAgentInitialize2: (nMaxConnection: number, bEnableLanDirect: number) => number;
export const P2PTunnelAgentDeInitialize: () => number;
export const P2PTunnelAgent_GetFreeSession: () => number;
// The identity goes in account[0] and the password in password[0], at most 127 and 32 UTF-8 bytes; a
// longer text is not handed on, and the handshake then fails.
export type Credentials = (account: string[], password: string[], arg: unknown) => unknown;
export const P2PTunnelAgent_Connect_Ex: (cszUID: string, credentials: Credentials, arg: unknown) => number;
export const P2PTunnelAgent_Attach_Connect_Ex: (SID: number, CHID: number, credentials: Credentials, arg: unknown) => number;
export const P2PTunnelAgent_Connect_Parallel_Ex: (cszUID: string, SID: number, credentials: Credentials,
                                                  arg: unknown) => number;
export const P2PTunnelAgent_Disconnect: (nSID: number) => number;
export const P2PTunnelAgent_Abort: (nSID: number) => number;
export const P2PTunnelAgent_PortMapping: (nSID: number, localPort: number, remotePort: number) => number;
export const P2PTunnelAgent_ServiceMapping: (nSID: number, nLocalPort: number, cszServiceID: string) => number;
export const P2PTunnelAgent_StopPortMapping: (index: number) => number;
export const P2PTunnelAgent_StopServiceMapping: (index: number) => number;
export const P2PTunnelAgent_StopPortMapping_byIndexArray: (indexArray: Uint32Array) => number;
export const P2PTunnelAgent_GetStatus: (status: (nErrorCode: number, nSID: number) => unknown) => number;
export const P2PTunnelAgent_Connect_Stop: (UID: string) => number;
export const P2PTunnelAgent_Connect_Stop_Parallel: (UID: string, SID: number) => number;
export const P2PTunnelAgent_Attach_Connect_Stop: (nPELXSessionID: number, nPELXChannelID: number) => number;
export const RDT_Client_Create: (nPELXSessionID: number, nPELXChannelID: number, credentials: Credentials,
                                 arg: unknown, nTimeoutMs: number) => number;
export const RDT_GetRDTApiVersionString: () => string;
export const RDT_Set_Max_Channel_Number: (nMaxChannelNum: number) => number;
export const RDT_Initialize: () => number;
export const RDT_DeInitialize: () => number;
export const RDT_Create_Exit: (nPELXSessionID: number, nPELXChannelID: number) => number;
export const RDT_Destroy: (RDT_ID: number) => number;
export const RDT_Abort: (RDT_ID: number) => number;
export const RDT_Set_Max_SendBuffer_Size: (RDT_ID: number, nMaxSendBufferSize: number) => number;
export const RDT_Flush: (RDT_ID: number) => number;
export const RDT_Write: (RDT_ID: number, data: Uint8Array) => number;
export const RDT_Read: (RDT_ID: number, buf: Uint8Array, Timeout_ms: number) => number;
export const RDT_Status_Check: (RDT_ID: number, status: RDTStatus) => number;
export const RDT_Set_Log_Path: (path: string, dataSize: number) => number;
export const RDT_Set_Log_Attr: (attr: LogAttr) => number;
export const RDT_Set_MaxPacketDataSize: (nMaxSize: number) => number;
