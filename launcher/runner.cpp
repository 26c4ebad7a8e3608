#include "launcher/runner.h"

#include <cstdio>
#include <cstring>

#include "java/elevation.h"
#include "launcher/extractor.h"

[[noreturn]] void run(int argc, char** argv) {
    // With no user arguments the last argument is the program path itself.
    const bool prepareOnly = argc > 0 && strcmp(argv[argc - 1], kPrepareOnlyArgument) == 0;
    takeElevationMark();
    printf("Extracting wrapper tail...\n");
    fflush(stdout);
    extractWrapperTail(argv[0], argc - 1, argv + 1, argc, argv, prepareOnly);
}
