/* Access units of an Annex B stream, found by the rule of the H.264 standard that says where one begins. */
#define _POSIX_C_SOURCE 200809L

#include "annexb_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kFirstCapacity = 64 << 10 };

static const size_t kNone = (size_t)-1;

enum {
    kNalSlice = 1,
    kNalIdrSlice = 5,
    kNalSei = 6,
    kNalSequenceSet = 7,
    kNalPictureSet = 8,
    kNalDelimiter = 9,
    kNalFirstReserved = 14,
    kNalLastReserved = 18,
};

int annexb_open(AnnexBReader* reader, const char* path) {
    memset(reader, 0, sizeof *reader);
    reader->file = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    return reader->file != NULL ? 0 : -1;
}

void annexb_close(AnnexBReader* reader) {
    if (reader->file != NULL && reader->file != stdin) fclose(reader->file);
    free(reader->data);
    memset(reader, 0, sizeof *reader);
}

/* Reads what the input has now, without waiting for more: 1, or 0 at its end, or -1. */
static int fill(AnnexBReader* reader) {
    if (reader->ended) return 0;
    if (reader->size == reader->capacity) {
        if (reader->capacity >= ANNEXB_MAX_FRAME) return -1;
        const size_t capacity = reader->capacity == 0 ? kFirstCapacity : 2 * reader->capacity;
        uint8_t* data = realloc(reader->data, capacity);
        if (data == NULL) return -1;
        reader->data = data;
        reader->capacity = capacity;
    }
    ssize_t count;
    do {
        count = read(fileno(reader->file), reader->data + reader->size, reader->capacity - reader->size);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) reader->ended = 1;
    if (count < 0) return -1;
    reader->size += (size_t)count;
    return count > 0;
}

/* The first start code at or after `from`, with the zero byte before it that a long start code has. */
static size_t findStart(const AnnexBReader* reader, size_t from) {
    const uint8_t* data = reader->data;
    for (size_t i = from; i + 3 <= reader->size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return i > from && data[i - 1] == 0 ? i - 1 : i;
    }
    return kNone;
}

/* Whether a unit of this type, after a picture, starts the next access unit. `firstSliceByte` has its
 * top bit set when a slice is the first of its picture. */
static int beginsAccessUnit(int type, uint8_t firstSliceByte) {
    if (type >= kNalSlice && type <= kNalIdrSlice) return (firstSliceByte & 0x80) != 0;
    return type == kNalDelimiter || type == kNalSequenceSet || type == kNalPictureSet || type == kNalSei ||
           (type >= kNalFirstReserved && type <= kNalLastReserved);
}

/* The start of the first unit, once what came before it is dropped; kNone at the end of the input. */
static size_t skipToFirstUnit(AnnexBReader* reader) {
    size_t first;
    while ((first = findStart(reader, 0)) == kNone) {
        if (fill(reader) <= 0) return kNone;
    }
    memmove(reader->data, reader->data + first, reader->size - first);
    reader->size -= first;
    return 0;
}

int32_t annexb_next(AnnexBReader* reader, const char** frame, int* key) {
    if (reader->given > 0) {
        memmove(reader->data, reader->data + reader->given, reader->size - reader->given);
        reader->size -= reader->given;
        reader->given = 0;
    }
    *key = 0;
    size_t unit = skipToFirstUnit(reader);
    if (unit == kNone) return reader->size > 0 ? -1 : 0; /* no start code at all */

    size_t end = kNone;
    int hasPicture = 0;
    while (end == kNone) {
        const size_t header = unit + (reader->data[unit + 2] == 0 ? 4 : 3);
        while (header + 2 > reader->size && fill(reader) > 0) {
        }
        if (header + 2 > reader->size) {
            end = reader->size;
            break;
        }
        const int type = reader->data[header] & 0x1F;
        if (unit > 0 && hasPicture && beginsAccessUnit(type, reader->data[header + 1])) {
            end = unit;
            break;
        }
        hasPicture |= type >= kNalSlice && type <= kNalIdrSlice;
        *key |= type == kNalIdrSlice;

        size_t next;
        int more = 1;
        while ((next = findStart(reader, header + 1)) == kNone && (more = fill(reader)) > 0) {
        }
        if (more < 0) return -1;
        if (next == kNone) end = reader->size;
        unit = next;
    }
    reader->given = end;
    *frame = (const char*)reader->data;
    return (int32_t)end;
}
