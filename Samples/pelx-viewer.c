/*
 * pelx-viewer: a client that logs in to a camera's stream and writes it out, checking every frame. It runs
 * on one thread; the library's own threads receive, reorder and acknowledge.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "pelx/av.h"
#include "pelx/core.h"
#include "sample_stream.h"

/* Connects to a camera, logs in and copies its frames to a file or standard output while it counts
   what arrived intact. main calls connectToCamera, logIn, watch and report in turn, and a Tally
   carries the counts from watch to report. watch polls on one thread: in each pass it tests
   whether to stop, looks now and then for the camera's total, refreshes the status line and takes
   at most one frame. report sends the intact count back, which the camera waits for, so it has to
   come before the AV channel is stopped. Messages go to standard error, because standard output
   may be carrying the video. */
static const char kUsage[] =
    "Usage: pelx-viewer [options] UID [FILE]\n"
    "\n"
    "Connects to the camera UID, logs in and writes its video, frame after frame, to FILE, or to standard\n"
    "output without one, where a player can read it. Standard error keeps one status line: the session's\n"
    "path, frames a second, bit rate, round trip and loss. Each frame's number and digest are checked; when\n"
    "the camera ends the stream, the viewer says whether every frame arrived intact, and exits with 0 only\n"
    "then.\n"
    "\n"
    "  --account NAME  the account to log in with (default " SAMPLE_DEFAULT_ACCOUNT
    ")\n"
    "  --seconds N     stop after this long (default: at the end of the stream)\n"
    "  --plain         without DTLS, as a camera started with --plain wants\n"
    "  --help          this text\n"
    "\n"
    "Environment: " SAMPLE_PASSWORD_VARIABLE
    " (required), the account's password;\n"
    "             " SAMPLE_KEY_VARIABLE ", the device's key, when it has one.\n";

enum {
    kUsageError = 2,
    /* 8 MiB, the same as ANNEXB_MAX_FRAME, so the buffer holds the largest access unit that the
       camera's reader can give. */
    kMaxFrame = 8 << 20,
    kPollMs = 5,          /* a frame receive never waits, so an idle viewer looks again this often */
    kIoCheckMs = 100,     /* how often it looks for the camera's end of stream */
    kStatusMs = 1000,     /* how often the status line changes */
    kStragglerMs = 10000, /* how long frames may lag behind the end of stream */
    kConnectTimeoutSec = 30,
};

typedef struct Options {
    const char* uid;
    const char* file;
    const char* account;
    const char* password;
    int seconds;
    AvSecurityMode security;
} Options;

/* What has arrived, in total and within the status line's present second. */
typedef struct Tally {
    /* Moves on for damaged and abandoned frames as well as for intact ones, so reaching the total
       means that every frame is accounted for. */
    uint32_t next; /* the number of the frame expected next */
    uint32_t intact;
    uint32_t damaged; /* whose digest or frame information was wrong */
    uint32_t missing; /* skipped numbers, and frames that the library gave up */
    /* Wider than the 32-bit count that the camera sends, so that -1 cannot be mistaken for a
       total, and 0 remains a valid one for an empty stream. */
    int64_t total;    /* as the camera told at the end, or -1 before */
    uint32_t framesThisSecond;
    uint64_t bytesThisSecond;
} Tally;

static volatile sig_atomic_t gInterrupted;

/* Only sets the flag that watch tests on each pass. The counts are still reported after it. */
static void interrupt(int signal_number) {
    (void)signal_number;
    gInterrupted = 1;
}

/* Answers 1 when the options can be used, else 0. Fields that the literal does not name become
   NULL or 0, which is how an absent FILE comes to mean standard output and absent seconds no
   limit. */
static int parse(int argc, char** argv, Options* options) {
    *options = (Options){.account = SAMPLE_DEFAULT_ACCOUNT, .security = AV_SECURITY_DTLS};
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        /* An option at the end of the line without its value falls through to the "--" branch and
           is refused. */
        const int has_value = i + 1 < argc;
        if (strcmp(word, "--help") == 0) {
            fputs(kUsage, stdout);
            exit(EXIT_SUCCESS);
        } else if (strcmp(word, "--plain") == 0) {
            options->security = AV_SECURITY_SIMPLE;
        } else if (strcmp(word, "--account") == 0 && has_value) {
            options->account = argv[++i];
        } else if (strcmp(word, "--seconds") == 0 && has_value) {
            options->seconds = atoi(argv[++i]);
        } else if (word[0] == '-' && word[1] == '-') {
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
           options->seconds >= 0;
}

/* Monotonic, so a change of the time of day disturbs neither the intervals nor the deadline in
   watch. 12 s and 345678901 ns give 12345. */
static uint64_t nowMilliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static void waitMs(int milliseconds) {
    /* Split in two because nanosleep wants tv_nsec below a second: 5 ms become 0 s and 5000000 ns.
       A signal may cut the sleep short, which only makes watch poll sooner. */
    const struct timespec span = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    nanosleep(&span, NULL);
}

/* Connects to the camera: the session, or a negative code. */
static int32_t connectToCamera(const Options* options) {
    /* The session number is obtained first, because both ways of connecting take it as an
       argument. */
    const int32_t sid = PELX_Get_SessionID();
    if (sid < 0) return sid;
    PELXConnectInput input = {.cb = sizeof input, .timeout = kConnectTimeoutSec};
    /* Mirrors the camera's login: with a key in the environment the extended call carries it, and
       without one the plain call is made. */
    return sample_auth_key(input.auth_key, sizeof input.auth_key)
               ? PELX_Connect_ByUIDEx(options->uid, sid, &input)
               : PELX_Connect_ByUID_Parallel(options->uid, sid);
}

/* Logs in on the session: the AV index, or a negative code. */
static int32_t logIn(const Options* options, int32_t sid) {
    /* Channel, resending and security have to suit what the camera passes to avServStartEx, which
       is why the channel and the timeout come from the shared header. */
    AVClientStartInConfig in = {.cb = sizeof in,
                                .pelx_session_id = (uint32_t)sid,
                                .pelx_channel_id = SAMPLE_AV_CHANNEL,
                                .timeout_sec = SAMPLE_START_TIMEOUT_SEC,
                                .account_or_identity = options->account,
                                .password_or_token = options->password,
                                .resend = 1,
                                .security_mode = options->security,
                                .auth_type = AV_AUTH_PASSWORD};
    AVClientStartOutConfig out = {.cb = sizeof out};
    const int32_t av = avClientStartEx(&in, &out);
    if (av >= 0) {
        /* Tells the security mode that the login answered with, and not the one that was asked
           for. */
        fprintf(stderr, "watching %s %s\n", options->uid,
                out.security_mode == AV_SECURITY_DTLS ? "over DTLS" : "in the clear");
    }
    return av;
}

static const char* pathOf(int32_t sid) {
    st_SInfoEx info = {.size = sizeof info};
    /* A session that can no longer be checked is shown as closed. That is only text for the status
       line; watch ends on the code from the receive call. */
    if (PELX_Session_Check_Ex(sid, &info) < 0) return "closed";
    if (info.Mode == CONN_MODE_LAN_MODE) return "LAN";
    if (info.Mode == CONN_MODE_P2P_MODE) return "P2P";
    /* What is neither LAN nor P2P is taken as relayed, and only then does RelayType matter. */
    return info.RelayType == PELX_RELAY_TCP ? "TCP relay" : "UDP relay";
}

static void showStatus(int32_t sid, int32_t av, Tally* tally, uint64_t elapsedMs) {
    st_AvStatus status;
    /* Cleared first, so that the line has defined figures to print even where the check fills none
       in. */
    memset(&status, 0, sizeof status);
    avStatusCheck(av, &status);
    /* The carriage return rewrites the line in place. Rates use the time that really passed, at
       least 1000 ms here: 30 frames and 500000 bytes in 1000 ms show as 30.0 fps and 4.00 Mbit/s,
       the 8e-3 turning bytes per millisecond into megabits per second. */
    fprintf(stderr, "\r%-9s %5.1f fps %6.2f Mbit/s  rtt %4u ms  loss %3u %%  ", pathOf(sid),
            1000.0 * tally->framesThisSecond / (double)elapsedMs,
            8e-3 * (double)tally->bytesThisSecond / (double)elapsedMs, (unsigned)status.RoundTripTime,
            (unsigned)status.LostRate);
    tally->framesThisSecond = 0;
    tally->bytesThisSecond = 0;
}

/* Checks a frame against its information, and counts it. */
static void check(Tally* tally, const char* frame, int32_t size, const SampleFrameInfo* info,
                  int32_t infoSize) {
    uint8_t digest[32];
    /* The size is tested first, since a short record would leave fields of info unset. A number
       below the expected one must not reach the subtraction further down, which is unsigned and
       would wrap to a huge count. */
    if (infoSize != (int32_t)sizeof *info || sample_digest(frame, size, digest) != 0 ||
        memcmp(digest, info->digest, sizeof digest) != 0 || info->number < tally->next) {
        ++tally->damaged;
        /* The number of a damaged frame is not used; it is assumed to fill the expected place. */
        ++tally->next;
        return;
    }
    /* A gap counts as missing frames: expecting 5 and getting 7 adds 2 and makes 8 the next. In an
       unbroken stream this adds 0. */
    tally->missing += info->number - tally->next;
    tally->next = info->number + 1;
    ++tally->intact;
}

/* The camera's end of stream, when it has come. */
static void lookForEnd(int32_t av, Tally* tally) {
    uint32_t type = 0;
    uint32_t total = 0;
    /* A timeout of 0 keeps this from holding up the frames. Messages of another type or length are
       dropped, and the total stays -1. */
    const int32_t size = avRecvIOCtrl(av, &type, (char*)&total, sizeof total, 0);
    if (size == (int32_t)sizeof total && type == SAMPLE_IOCTRL_STREAM_END) tally->total = total;
}

/* Writes frames out until the stream ends: 0, or the code that ended it. */
static int32_t watch(const Options* options, int32_t sid, int32_t av, FILE* output, Tally* tally) {
    char* frame = malloc(kMaxFrame);
    if (frame == NULL) return AV_ER_MEM_INSUFF;
    const uint64_t start = nowMilliseconds();
    uint64_t lastStatus = start, lastIoCheck = start, endSeen = 0;
    int32_t result = 0;
    while (!gInterrupted) {
        const uint64_t now = nowMilliseconds();
        if (options->seconds > 0 && now - start >= (uint64_t)options->seconds * 1000u) break;
        /* Frames can still be on their way when the total arrives, so the loop goes on until all
           are accounted for or 10 seconds have passed since then. */
        if (tally->total >= 0 && (tally->next >= tally->total || now - endSeen > kStragglerMs)) break;
        if (now - lastIoCheck >= kIoCheckMs && tally->total < 0) {
            lookForEnd(av, tally);
            lastIoCheck = now;
            /* Set in the same pass as the total. Were it still 0, the next pass would measure the
               lag from the clock's origin and could give up at once. */
            if (tally->total >= 0) endSeen = now;
        }
        if (now - lastStatus >= kStatusMs) {
            showStatus(sid, av, tally, now - lastStatus);
            lastStatus = now;
        }

        SampleFrameInfo info;
        int32_t size = 0, expected = 0, infoSize = 0;
        uint32_t index = 0;
        result = avRecvFrameData2(av, frame, kMaxFrame, &size, &expected, (char*)&info, sizeof info,
                                  &infoSize, &index);
        /* Nothing has arrived, which is normal between frames. Without the pause the loop would
           spin. */
        if (result == AV_ER_DATA_NOREADY) {
            waitMs(kPollMs);
        } else if (result == AV_ER_INCOMPLETE_FRAME || result == AV_ER_LOSED_THIS_FRAME) {
            /* The library has given this number up. Counting it here and moving next on keeps
               check from finding the same gap again: when 5 is lost, next becomes 6 and frame 6
               adds nothing. */
            ++tally->missing;
            ++tally->next;
        } else if (result < 0) {
            break;
        } else {
            /* Only counts: a frame is written out below whether or not its digest matched, and
               adds to the rates too. */
            check(tally, frame, result, &info, infoSize);
            ++tally->framesThisSecond;
            tally->bytesThisSecond += (uint64_t)result;
            if (fwrite(frame, 1, (size_t)result, output) != (size_t)result) {
                perror("pelx-viewer: writing the stream");
                break;
            }
        }
    }
    fputc('\n', stderr);
    free(frame);
    /* An idle receive is the usual last result when a limit or an interrupt ends the loop, so it
       is no error. */
    return result == AV_ER_DATA_NOREADY || result >= 0 ? 0 : result;
}

/* Says what arrived and tells the camera: whether every frame of a whole stream arrived intact. */
static int report(int32_t av, Tally* tally) {
    if (tally->total < 0) {
        fprintf(stderr, "stopped before the end of the stream: %u frames intact, %u damaged, %u missing\n",
                tally->intact, tally->damaged, tally->missing);
        return 0;
    }
    /* Frames lost at the very end leave no later number to reveal them: with a total of 100 and 98
       expected next, 2 more are missing. */
    if (tally->total > tally->next) tally->missing += (uint32_t)(tally->total - tally->next);
    /* Returns once the camera has the answer, which it reads even after the viewer has gone. */
    avSendIOCtrl(av, SAMPLE_IOCTRL_STREAM_RECEIVED, (const char*)&tally->intact, sizeof tally->intact);
    const int whole = tally->intact == tally->total && tally->damaged == 0;
    if (whole) {
        fprintf(stderr, "received all %lld frames, every one intact\n", (long long)tally->total);
    } else {
        fprintf(stderr, "of %lld frames %u arrived intact, %u damaged and %u missing\n",
                (long long)tally->total, tally->intact, tally->damaged, tally->missing);
    }
    return whole;
}

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        const char* password = getenv(SAMPLE_PASSWORD_VARIABLE);
        if (password == NULL || *password == '\0')
            fputs("pelx-viewer: " SAMPLE_PASSWORD_VARIABLE " is not set\n\n", stderr);
        fputs(kUsage, stderr);
        return kUsageError;
    }
    /* Opened before the connection is made, so that a path that cannot be written fails without
       troubling the camera. */
    FILE* output = options.file != NULL ? fopen(options.file, "wb") : stdout;
    if (output == NULL) {
        perror(options.file);
        return EXIT_FAILURE;
    }
    signal(SIGINT, interrupt);
    signal(SIGTERM, interrupt);
    signal(SIGPIPE, SIG_IGN); /* a player that quits ends the stream with a failed write */

    if (PELX_Initialize2(0) < 0 || avInitialize(1) < 0) {
        fputs("pelx-viewer: the library did not start\n", stderr);
        return EXIT_FAILURE;
    }
    int whole = 0;
    const int32_t sid = connectToCamera(&options);
    const int32_t av = sid >= 0 ? logIn(&options, sid) : -1;
    if (sid < 0) {
        fprintf(stderr, "pelx-viewer: the connect answered %d\n", sid);
    } else if (av < 0) {
        fprintf(stderr, "pelx-viewer: the login answered %d\n", av);
    } else {
        /* The -1 matters: a total of 0 would read as the end of an empty stream, and watch would
           stop on its first pass. */
        Tally tally = {.total = -1};
        const int32_t ended = watch(&options, sid, av, output, &tally);
        if (ended < 0) fprintf(stderr, "the stream ended with %d\n", ended);
        /* Called whatever ended the stream. Without a total it only prints the counts and answers
           0, so the exit status is a failure. */
        whole = report(av, &tally);
        avClientStop(av);
    }
    /* The session is closed after a failed login too, and the AV layer goes down before the core
       library that was started ahead of it. */
    if (sid >= 0) PELX_Session_Close(sid);
    avDeInitialize();
    PELX_DeInitialize();
    if (output != stdout) fclose(output);
    return whole ? EXIT_SUCCESS : EXIT_FAILURE;
}
