/*
 * pelx-camera: a device that streams video to the first viewer that logs in. It runs on one thread: the
 * library's own threads do the sending, resending and acknowledging.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "annexb_reader.h"
#include "pelx/av.h"
#include "pelx/core.h"
#include "sample_stream.h"

/* Logs a device in under a UID, takes one viewer and sends it numbered, digested frames at a fixed
   rate. main fills gOptions, starts the core library and then the AV layer, and runs awaitViewer,
   acceptLogin, stream and endStream in turn, passing on the session and then the AV index. The
   count that stream returns goes to the viewer through endStream, and the exit status is success
   only when the viewer's answer equals it. Two globals are shared: the password callback reads
   gOptions, and the listen and send loops watch gInterrupted. */
static const char kUsage[] =
    "Usage: pelx-camera [options] UID [FILE]\n"
    "\n"
    "Logs in under UID, waits for a viewer and streams video to it: FILE, an H.264 Annex B file, or\n"
    "standard input for '-', one access unit a frame; without FILE, made-up frames that carry their number\n"
    "and digest, so that the viewer can tell whether every one arrived intact. At the end of the input, or\n"
    "on an interrupt, it tells the viewer how many frames it sent and prints what the viewer got.\n"
    "\n"
    "  --account NAME  the account that the viewer logs in with (default " SAMPLE_DEFAULT_ACCOUNT
    ")\n"
    "  --fps N         frames a second (default 30)\n"
    "  --kbps N        the bit rate of made-up frames (default 4000)\n"
    "  --seconds N     send made-up frames for this long (default: until interrupted)\n"
    "  --plain         without DTLS: the password then crosses the network in the clear\n"
    "  --help          this text\n"
    "\n"
    "Environment: " SAMPLE_PASSWORD_VARIABLE
    " (required), the account's password;\n"
    "             " SAMPLE_KEY_VARIABLE ", the device's key, which clients then need to connect.\n";

enum {
    kUsageError = 2,
    kQueueFullRetryMs = 5,
    kResendBufferKb = 2048,
    /* 1048576 bytes: stream allocates a buffer of this size and makeUpFrame caps its frames at it,
       so a high bit rate cannot write past the buffer. */
    kMaxMadeUpFrame = 1 << 20,
    kListenStepMs = 1000,
    kEndPatienceMs = 30000 /* for the viewer to say what it got */
};

typedef struct Options {
    const char* uid;
    const char* file;
    const char* account;
    const char* password;
    int fps;
    int kbps;
    int seconds;
    AvSecurityMode security;
} Options;

/* At file scope because lookUpPassword gets no context pointer. main fills it before the library
   starts, and nothing changes it afterwards, so the library's thread can read it without a lock. */
static Options gOptions;
static volatile sig_atomic_t gInterrupted;

/* Only sets a flag, since little else is allowed in a signal handler. The loops notice it at their
   next test and leave by the normal path, so the viewer still hears how many frames were sent. */
static void interrupt(int signal_number) {
    (void)signal_number;
    gInterrupted = 1;
}

/* Answers 1 when the options can be used and 0 when the usage text is due. The compound literal
   also clears the fields it does not name, and the tests for a NULL uid and file below rely on
   that. */
static int parse(int argc, char** argv, Options* options) {
    *options =
        (Options){.account = SAMPLE_DEFAULT_ACCOUNT, .fps = 30, .kbps = 4000, .security = AV_SECURITY_DTLS};
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        /* An option that lacks its value fails its own test, falls through to the "--" branch and
           is refused, so argv is not read past its end. */
        const int has_value = i + 1 < argc;
        if (strcmp(word, "--help") == 0) {
            fputs(kUsage, stdout);
            exit(EXIT_SUCCESS);
        } else if (strcmp(word, "--plain") == 0) {
            options->security = AV_SECURITY_SIMPLE;
        } else if (strcmp(word, "--account") == 0 && has_value) {
            options->account = argv[++i];
        } else if (strcmp(word, "--fps") == 0 && has_value) {
            options->fps = atoi(argv[++i]);
        } else if (strcmp(word, "--kbps") == 0 && has_value) {
            options->kbps = atoi(argv[++i]);
        } else if (strcmp(word, "--seconds") == 0 && has_value) {
            options->seconds = atoi(argv[++i]);
        } else if (word[0] == '-' && word[1] == '-') {
            /* Two dashes are needed to count as an option, so a lone "-" passes on and can become
               FILE, which annexb_open takes as standard input. */
            return 0;
        } else if (options->uid == NULL) {
            options->uid = word;
        } else if (options->file == NULL) {
            options->file = word;
        } else {
            return 0;
        }
    }
    options->password = getenv(SAMPLE_PASSWORD_VARIABLE);
    return options->uid != NULL && options->password != NULL && *options->password != '\0' &&
           options->fps > 0 && options->kbps > 0 && options->seconds >= 0;
}

/* Called on the library's thread while a viewer logs in: the password of the account, or a refusal. */
static int32_t lookUpPassword(const char* account, char* password, uint32_t size) {
    /* The terminator needs a byte too: a password of 7 characters wants a size of at least 8. One
       that does not fit is refused rather than cut short. */
    if (strcmp(account, gOptions.account) != 0 || strlen(gOptions.password) >= size) return -1;
    strcpy(password, gOptions.password);
    return 0;
}

/* This camera hands out no tokens. */
static int32_t lookUpToken(const char* identity, char* token, uint32_t size) {
    (void)identity, (void)token, (void)size;
    return -1;
}

static uint64_t nowMicroseconds(void) {
    struct timeval now;
    gettimeofday(&now, NULL);
    /* The cast comes before the multiplication so that the product is 64 bits wide even where
       time_t is narrower. */
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_usec;
}

/* Sleeps until the frame's turn, on a clock that no change of the time of day moves. */
static void waitForTurn(struct timespec* turn, int fps) {
    /* The turn advances from the previous turn and not from the present time, so delays in sending
       do not add up. At 30 frames a second each step is 33333333 ns. After a late frame the
       deadline may already have passed, and the sleep then returns at once until the stream has
       caught up. */
    turn->tv_nsec += 1000000000L / fps;
    /* One subtraction is enough: the step is at most a whole second, reached at 1 frame a second,
       and tv_nsec was below a second before it. */
    if (turn->tv_nsec >= 1000000000L) {
        turn->tv_nsec -= 1000000000L;
        ++turn->tv_sec;
    }
    /* clock_nanosleep returns its error instead of setting errno. The deadline is absolute, so
       sleeping again after an unrelated signal does not lengthen the wait. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, turn, NULL) == EINTR && !gInterrupted) {
    }
}

/* A made-up frame: bytes that no two frames share, a key frame once a second at twice the size. */
static int32_t makeUpFrame(uint32_t number, char* frame, int* key) {
    /* Bytes a frame: 4000 kbit/s at 30 frames a second gives 500000 / 30 = 16666. The key frame
       then takes 33332 and each of the other 29 gives up 16666 / 30 = 555 and takes 16111, which
       makes 500551 bytes a second, close to the rate asked for. */
    const int32_t average = gOptions.kbps * 1000 / 8 / gOptions.fps;
    *key = number % (uint32_t)gOptions.fps == 0;
    int32_t size = *key ? 2 * average : average - average / gOptions.fps;
    if (size > kMaxMadeUpFrame) size = kMaxMadeUpFrame;
    /* The number alone seeds the xorshift generator, so the same number and size give the same
       bytes. Adding 1 keeps frame 0 from starting in state 0, which xorshift never leaves. */
    uint32_t state = number * 2654435761u + 1;
    for (int32_t i = 0; i < size; ++i) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        frame[i] = (char)state;
    }
    return size;
}

/* Queues one frame, waiting while the library's send queue is full: 0, or the library's code. */
static int32_t sendFrame(int32_t av, const char* frame, int32_t size, uint32_t number, int key, int codec) {
    /* Built once, before the retries: a frame that waits for room in the queue keeps its number,
       digest and first time stamp. */
    SampleFrameInfo info = {.codec = (uint16_t)codec,
                            .flags = key ? SAMPLE_FRAME_KEY : 0,
                            .number = number,
                            .sent_us = nowMicroseconds()};
    if (sample_digest(frame, size, info.digest) != 0) return AV_ER_INVALID_ARG;
    for (;;) {
        const int32_t result = avSendFrameData(av, frame, size, &info, sizeof info);
        /* Only a full queue is worth another try. Any other result goes back to the caller, and so
           does a full queue after an interrupt, so that a viewer that has stalled cannot hold the
           program here. */
        if (result != AV_ER_EXCEED_MAX_SIZE || gInterrupted) return result;
        const struct timespec pause = {0, kQueueFullRetryMs * 1000000L};
        nanosleep(&pause, NULL);
    }
}

/* Sends every frame of the input, or made-up ones: the number sent, or the code that ended the stream. */
static int64_t stream(int32_t av) {
    AnnexBReader reader;
    char* madeUp = NULL;
    if (gOptions.file != NULL) {
        if (annexb_open(&reader, gOptions.file) != 0) {
            perror(gOptions.file);
            return AV_ER_INVALID_ARG;
        }
    } else if ((madeUp = malloc(kMaxMadeUpFrame)) == NULL) {
        return AV_ER_MEM_INSUFF;
    }

    /* With --seconds 10 at 30 frames a second this is 300, so numbers 0 to 299 go out. The limit
       holds for a file as well as for made-up frames. */
    const uint32_t last = gOptions.seconds > 0 ? (uint32_t)(gOptions.seconds * gOptions.fps) : UINT32_MAX;
    struct timespec turn;
    clock_gettime(CLOCK_MONOTONIC, &turn);
    int64_t sent = 0;
    for (uint32_t number = 0; number < last && !gInterrupted; ++number) {
        const char* frame = madeUp;
        int key = 0;
        int32_t size =
            madeUp != NULL ? makeUpFrame(number, madeUp, &key) : annexb_next(&reader, &frame, &key);
        if (size < 0)
            fputs("pelx-camera: the input is no Annex B stream, or has too large a frame\n", stderr);
        /* 0 is the end of the input. A negative size stops the loop too, but the count is kept, so
           the viewer is still told about the frames that went before. */
        if (size <= 0) break;
        const int32_t result = sendFrame(av, frame, size, number, key,
                                         madeUp != NULL ? SAMPLE_CODEC_MADE_UP : SAMPLE_CODEC_H264);
        /* The interrupt came while the queue was full, so this frame was not queued. Leaving
           before the error branch keeps the count of those that were. */
        if (result == AV_ER_EXCEED_MAX_SIZE && gInterrupted) break;
        if (result < 0) {
            /* The negative code replaces the count, and main then skips endStream. */
            sent = result;
            break;
        }
        ++sent;
        waitForTurn(&turn, gOptions.fps);
    }
    if (madeUp != NULL) free(madeUp);
    if (gOptions.file != NULL) annexb_close(&reader);
    return sent;
}

/* Tells the viewer how many frames there were: how many it got intact, or the library's code. */
static int64_t endStream(int32_t av, uint32_t sent) {
    int32_t result = avSendIOCtrl(av, SAMPLE_IOCTRL_STREAM_END, (const char*)&sent, sizeof sent);
    if (result < 0) return result;
    uint32_t type = 0;
    uint32_t received = 0;
    do {
        /* Messages of other types are read and dropped. The patience applies to each receive, so
           every such message starts the wait afresh. */
        result = avRecvIOCtrl(av, &type, (char*)&received, sizeof received, kEndPatienceMs);
    } while (result >= 0 && type != SAMPLE_IOCTRL_STREAM_RECEIVED);
    /* A reply of the right type but the wrong length is no count, and is turned into an error
       code. */
    return result == (int32_t)sizeof received ? (int64_t)received : result < 0 ? result : AV_ER_INVALID_ARG;
}

/* Logs in, waits for a viewer, and answers its session, or a negative code. */
static int32_t awaitViewer(void) {
    DeviceLoginInput login = {.cb = sizeof login, .authentication_type = AUTHENTICATE_BY_KEY};
    /* sample_auth_key fills in the key and says whether there is one. Without a key the plain
       login is used, and clients need none to connect. */
    const int32_t result = sample_auth_key(login.auth_key, sizeof login.auth_key)
                               ? PELX_Device_LoginEx(gOptions.uid, &login)
                               : PELX_Device_Login(gOptions.uid, NULL, NULL);
    if (result < 0) {
        fprintf(stderr, "pelx-camera: the login answered %d\n", result);
        return result;
    }
    printf("online as %s, waiting for a viewer\n", gOptions.uid);
    /* Standard output is usually block buffered when it is not a terminal, so without the flush a
       program reading it would not see this line while the camera waits. */
    fflush(stdout);
    /* Starts as a timeout to enter the loop. Listening in steps of a second lets an interrupt be
       noticed between them, in which case the timeout code itself is what comes back. */
    int32_t sid = PELX_ER_TIMEOUT;
    while (sid == PELX_ER_TIMEOUT && !gInterrupted) sid = PELX_Listen(kListenStepMs);
    if (sid < 0) fprintf(stderr, "pelx-camera: the listen answered %d\n", sid);
    return sid;
}

/* Accepts the viewer's login on the session: the AV index, or a negative code. */
static int32_t acceptLogin(int32_t sid) {
    AVServStartInConfig in = {.cb = sizeof in,
                              .pelx_session_id = (uint32_t)sid,
                              .pelx_channel_id = SAMPLE_AV_CHANNEL,
                              .timeout_sec = SAMPLE_START_TIMEOUT_SEC,
                              .resend = 1,
                              .security_mode = gOptions.security,
                              .password_auth = lookUpPassword,
                              .token_auth = lookUpToken};
    AVServStartOutConfig out = {.cb = sizeof out};
    const int32_t av = avServStartEx(&in, &out);
    if (av < 0) {
        fprintf(stderr, "pelx-camera: the viewer's login answered %d\n", av);
        return av;
    }
    avServSetResendSize(av, kResendBufferKb);
    printf("viewer '%s' logged in, %s\n", out.account_or_identity,
           gOptions.security == AV_SECURITY_DTLS ? "over DTLS" : "in the clear");
    fflush(stdout);
    return av;
}

int main(int argc, char** argv) {
    if (!parse(argc, argv, &gOptions)) {
        /* Read again here because parse may have returned before it looked at the environment, so
           a NULL password in gOptions does not mean that the variable is unset. */
        const char* password = getenv(SAMPLE_PASSWORD_VARIABLE);
        if (password == NULL || *password == '\0')
            fputs("pelx-camera: " SAMPLE_PASSWORD_VARIABLE " is not set\n\n", stderr);
        fputs(kUsage, stderr);
        return kUsageError;
    }
    signal(SIGINT, interrupt);
    signal(SIGTERM, interrupt);

    if (PELX_Initialize2(0) < 0 || avInitialize(1) < 0) {
        fputs("pelx-camera: the library did not start\n", stderr);
        return EXIT_FAILURE;
    }
    int status = EXIT_FAILURE;
    const int32_t sid = awaitViewer();
    const int32_t av = sid >= 0 ? acceptLogin(sid) : -1;
    if (av >= 0) {
        const int64_t sent = stream(av);
        const int64_t received = sent >= 0 ? endStream(av, (uint32_t)sent) : -1;
        if (sent < 0) {
            printf("the stream ended with %lld\n", (long long)sent);
        } else if (received < 0) {
            printf("sent %lld frames; the viewer did not say what it got (%lld)\n", (long long)sent,
                   (long long)received);
        } else {
            printf("sent %lld frames; the viewer got %lld of them intact\n", (long long)sent,
                   (long long)received);
            /* Stays a failure when no viewer came, the stream broke, the viewer gave no answer, or
               the counts differ. */
            if (received == sent) status = EXIT_SUCCESS;
        }
        avServStop(av);
    }
    /* Taken down in the reverse of the order in which it was set up: AV channel, session, AV
       layer, core library. */
    if (sid >= 0) PELX_Session_Close(sid);
    avDeInitialize();
    PELX_DeInitialize();
    return status;
}
