/*
 * An application of the installed library, built with nothing but the installed tree. It includes every
 * public header, as C99, and checks that the library it runs with is the one that its package names.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "every_header.h" /* one include a public header, made from the installed tree */

/* The package's version text, "4.3.7.0", as the library's number, one part a byte. */
static uint32_t version_number(const char* text) {
    uint32_t number = 0;
    for (int part = 0; part < 4; ++part) {
        char* end = NULL;
        number = number << 8 | (uint32_t)strtoul(text, &end, 10);
        text = *end == '.' ? end + 1 : end;
    }
    return number;
}

static int failed(const char* what, long got, long wanted) {
    fprintf(stderr, "consumer: %s is %ld, not %ld\n", what, got, wanted);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer PACKAGE_VERSION\n");
        return 2;
    }
    const uint32_t wanted = version_number(argv[1]);
    const char* text = QOVA_Get_Version_String();
    if (text == NULL || strncmp(text, argv[1], strlen(argv[1])) != 0 || text[strlen(argv[1])] != '-') {
        fprintf(stderr, "consumer: the library is \"%s\", the package %s\n", text ? text : "", argv[1]);
        return 1;
    }
    uint32_t core = 0;
    PELX_Get_Version(&core);
    if (core != wanted) return failed("the core's version", (long)core, (long)wanted);
    if ((uint32_t)avGetAVApiVer() != wanted) return failed("AV's version", avGetAVApiVer(), (long)wanted);
    if ((uint32_t)RDT_GetRDTApiVer() != wanted)
        return failed("RDT's version", RDT_GetRDTApiVer(), (long)wanted);

    /* A start and a stop of every module that an application starts: threads, tables, no packet. */
    int32_t result = PELX_Initialize2(0);
    if (result != 0) return failed("PELX_Initialize2", result, 0);
    result = avInitialize(4);
    if (result != 4) return failed("avInitialize", result, 4);
    result = RDT_Initialize();
    if (result < 0) return failed("RDT_Initialize", result, 0);
    if ((result = RDT_DeInitialize()) != 0) return failed("RDT_DeInitialize", result, 0);
    if ((result = avDeInitialize()) != 0) return failed("avDeInitialize", result, 0);
    if ((result = PELX_DeInitialize()) != 0) return failed("PELX_DeInitialize", result, 0);
    printf("%s\n", text);
    return 0;
}
