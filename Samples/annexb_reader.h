/*
 * Cuts an H.264 Annex B byte stream into access units, one a frame, as it is read, so that standard
 * input works as well as a file.
 */
#ifndef PELX_SAMPLE_ANNEXB_READER_H
#define PELX_SAMPLE_ANNEXB_READER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef struct AnnexBReader {
    FILE* file;
    uint8_t* data;   /* the access unit last given, then what has been read beyond it */
    size_t size;     /* bytes held */
    size_t capacity; /* at most ANNEXB_MAX_FRAME */
    size_t given;    /* the length of the access unit last given */
    int ended;       /* the input has no more */
} AnnexBReader;

enum { ANNEXB_MAX_FRAME = 8 << 20 };

/* Opens a file, or standard input for "-": 0, or -1 with errno set. */
int annexb_open(AnnexBReader* reader, const char* path);

/* Points at the next access unit with its start codes, valid until the next call, and tells whether it
 * holds an IDR picture. Answers its size, 0 at the end, or -1 when the input fails or a unit is larger
 * than ANNEXB_MAX_FRAME. */
int32_t annexb_next(AnnexBReader* reader, const char** frame, int* key);

void annexb_close(AnnexBReader* reader);

#endif
