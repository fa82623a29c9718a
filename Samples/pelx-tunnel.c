/*
 * pelx-tunnel: forwards a local TCP port to a port of a device. The server role runs on the device and
 * serves its loopback ports; the agent role connects to it by UID and maps a local port. It runs on one
 * thread that waits for SIGINT or SIGTERM; the library's threads carry the connections, and never take
 * those signals, since they inherit a mask that blocks them.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"

/* Forwards TCP ports through the tunnel library, as the device's server or as the agent that
   connects to it. main blocks the stop signals before it calls either role, because threads
   inherit the mask of the thread that creates them. runServer registers its callbacks and then
   starts; runAgent connects and then maps a port. Both sleep in waitForSignal until they are to
   stop, and then undo their steps. The port list and the secret are settled before the library
   starts and only read after that. */
static const char kUsage[] =
    "Usage: pelx-tunnel server UID [PORT...]\n"
    "       pelx-tunnel agent UID LOCAL_PORT REMOTE_PORT\n"
    "\n"
    "server: logs the device UID in and serves tunnel agents until interrupted. With PORTs given, agents\n"
    "        may reach only those ports of the device's loopback; without, every port.\n"
    "agent:  connects to the device UID and forwards connections to LOCAL_PORT, on every local address,\n"
    "        to REMOTE_PORT on the device's loopback, until interrupted.\n"
    "\n"
    "Environment: PELX_TUNNEL_SECRET, login data that the server's agents must present (optional). An\n"
    "empty one is no login data: a server with it admits only agents that present none.\n";

/* kMaxSessions goes to the library's initialisation in both roles; kMaxPorts bounds gPorts. */
enum { kUsageError = 2, kMaxSessions = 8, kMaxPorts = 32 };

static uint16_t gPorts[kMaxPorts];
static int gPortCount = 0;
static sigset_t gStopSignals;

/* sigwait needs the signals to be blocked, as main has made them. One that arrives while the
   library is still starting or connecting stays pending, and this then returns at once. */
static void waitForSignal(void) {
    int signal = 0;
    sigwait(&gStopSignals, &signal);
}

/* Answers 0 for a listed port and -1 for others. It is registered only when the list has entries,
   since an empty one would refuse every port. */
static int32_t portAllowed(uint16_t port, const void* arg) {
    (void)arg;
    for (int i = 0; i < gPortCount; ++i) {
        if (gPorts[i] == port) return 0;
    }
    return -1;
}

static int32_t checkSecret(sP2PTunnelSessionInfo* info, void* arg) {
    const char* secret = arg;
    const size_t length = strlen(secret);
    /* The length must match before a byte is read: for the secret "abc" the agent must send
       exactly 3. An empty secret matches only a length of 0, where the pointer may be NULL. */
    int same = info->nAuthDataLen == (int32_t)length && (length == 0 || info->pAuthData != NULL);
    /* Compared in full whatever differs, so that the time taken tells nothing of the secret. */
    unsigned char differs = 0;
    /* Gathers the differing bits of every byte: 'a' against 'b' leaves 3, and later equal bytes
       cannot clear it. */
    for (size_t i = 0; same && i < length; ++i) differs |= (unsigned char)(info->pAuthData[i] ^ secret[i]);
    same = same && differs == 0;
    fprintf(stderr, "agent from %s:%u %s\n", info->szRemoteIP, info->nRemotePort,
            same ? "admitted" : "refused");
    return same ? 0 : -1;
}

static void onStatus(int32_t error, int32_t sid, void* arg) {
    (void)arg;
    fprintf(stderr, "session %d ended (%d)\n", sid, error);
}

static int parsePort(const char* text, uint16_t* port) {
    char* end = NULL;
    const long value = strtol(text, &end, 10);
    /* "80x" is refused because strtol stops at the x, and an empty text by its own test, since
       there strtol stops at the terminator. A number too large for a long comes back as LONG_MAX
       and fails the range. */
    if (*text == '\0' || *end != '\0' || value < 1 || value > 65535) return 0;
    *port = (uint16_t)value;
    return 1;
}

static int runServer(const char* uid, int argc, char** argv, const char* secret) {
    for (int i = 0; i < argc; ++i) {
        /* The count is tested before the slot is written, so a 33rd port gives the usage text and
           not a write past gPorts. */
        if (gPortCount == kMaxPorts || !parsePort(argv[i], &gPorts[gPortCount++])) {
            fputs(kUsage, stderr);
            return kUsageError;
        }
    }
    int32_t result = P2PTunnelServerInitialize(kMaxSessions);
    if (result < 0) {
        fprintf(stderr, "initialisation failed: %d\n", result);
        return 1;
    }
    /* All callbacks are registered before the start, so that the first agent already meets them.
       Without a secret no check of login data is registered. */
    if (gPortCount > 0) P2PTunnelServer_Register_Port_Verify(portAllowed, NULL);
    if (secret != NULL) P2PTunnelServer_GetSessionInfo(checkSecret, (void*)secret);
    P2PTunnelServer_GetStatus(onStatus, NULL);
    result = P2PTunnelServer_Start(uid);
    if (result < 0) {
        fprintf(stderr, "start failed: %d\n", result);
    } else {
        fprintf(stderr, "serving %s\n", uid);
        waitForSignal();
    }
    /* Runs after a failed start too, so that both outcomes share one way out. */
    P2PTunnelServer_Stop();
    P2PTunnelServerDeInitialize();
    return result < 0 ? 1 : 0;
}

static int runAgent(const char* uid, const char* local, const char* remote, const char* secret) {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    /* Both ports are parsed before the library starts, so a typing error needs no clean-up. */
    if (!parsePort(local, &localPort) || !parsePort(remote, &remotePort)) {
        fputs(kUsage, stderr);
        return kUsageError;
    }
    int32_t result = P2PTunnelAgentInitialize(kMaxSessions);
    if (result < 0) {
        fprintf(stderr, "initialisation failed: %d\n", result);
        return 1;
    }
    P2PTunnelAgent_GetStatus(onStatus, NULL);
    int32_t verdict = 0;
    /* The library takes no login data as none at all: an empty secret is sent so. */
    const int32_t length = secret != NULL ? (int32_t)strlen(secret) : 0;
    const int32_t sid = P2PTunnelAgent_Connect(uid, length > 0 ? secret : NULL, length, &verdict);
    if (sid < 0) {
        fprintf(stderr, "connect failed: %d (device says %d)\n", sid, verdict);
        P2PTunnelAgentDeInitialize();
        return 1;
    }
    /* On success the result identifies the mapping, which StopPortMapping takes below; a negative
       one is an error and leaves nothing to stop. */
    result = P2PTunnelAgent_PortMapping(sid, localPort, remotePort);
    if (result < 0) {
        fprintf(stderr, "mapping failed: %d\n", result);
    } else {
        fprintf(stderr, "forwarding local port %u to %s port %u\n", localPort, uid, remotePort);
        waitForSignal();
        P2PTunnelAgent_StopPortMapping((uint32_t)result);
    }
    /* The session outlives its mapping, and is closed even when the mapping failed. */
    P2PTunnelAgent_Disconnect(sid);
    P2PTunnelAgentDeInitialize();
    return result < 0 ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3) {
        fputs(kUsage, stderr);
        return kUsageError;
    }
    sigemptyset(&gStopSignals);
    sigaddset(&gStopSignals, SIGINT);
    sigaddset(&gStopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &gStopSignals, NULL);
    const char* secret = getenv("PELX_TUNNEL_SECRET");
    if (secret != NULL && strlen(secret) > 1000) {
        fputs("PELX_TUNNEL_SECRET is longer than 1000 bytes\n", stderr);
        return kUsageError;
    }
    /* "server UID 80 22" has an argc of 5 and passes on 2 ports; with no ports the count is 0. The
       agent needs exactly its four words. */
    if (strcmp(argv[1], "server") == 0) return runServer(argv[2], argc - 3, argv + 3, secret);
    if (strcmp(argv[1], "agent") == 0 && argc == 5) return runAgent(argv[2], argv[3], argv[4], secret);
    fputs(kUsage, stderr);
    return kUsageError;
}
