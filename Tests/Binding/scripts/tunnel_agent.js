// A tunnel agent written against the module: maps a local port to the device's web server, fetches a
// page through it, and prints the session status events it gets until the device goes away.
// Usage: node tunnel_agent.js UID LOCAL_PORT REMOTE_PORT IDENTITY PASSWORD
'use strict';
const http = require('node:http');
const entry = require('../entry.js');

function must(what, result) {
  if (result < 0) throw new Error(`${what} answered ${result}`);
  return result;
}

const [uid, localPort, remotePort, identity, password] = process.argv.slice(2);
must('P2PTunnelAgentInitialize2', entry.P2PTunnelAgentInitialize2(4, 0));
// A number in place of a function registers nothing; the function that replaces it gets the events.
entry.P2PTunnelAgent_GetStatus(5);
entry.P2PTunnelAgent_GetStatus((error, sid) => {
  console.log(`status ${error} for session ${sid}`);
  entry.P2PTunnelAgentDeInitialize();
  clearTimeout(guard);
});
const guard = setTimeout(() => { throw new Error('no status event'); }, 60000);
let asked = 0;
const sid = must('P2PTunnelAgent_Connect_Ex', entry.P2PTunnelAgent_Connect_Ex(uid, (account, secret, given) => {
  ++asked;
  account[0] = identity;
  secret[0] = given.password;
}, { password }));
const index = must('P2PTunnelAgent_PortMapping', entry.P2PTunnelAgent_PortMapping(sid, +localPort, +remotePort));
http.get(`http://127.0.0.1:${localPort}/page.txt`, (response) => {
  let body = '';
  response.on('data', (piece) => { body += piece; });
  response.on('end', () => {
    console.log(`fetched ${response.statusCode} "${body.trim()}" credentials asked ${asked}`);
    entry.P2PTunnelAgent_StopPortMapping(index);
  });
});
