// bench-download: the download benchmark's two halves.
//   bench-download serve FOLDER   serves the folder's files on a loopback
//                                 port, prints the port, and stops when its
//                                 standard input closes
//   bench-download fetch URL PATH downloads with downloadFile as the launcher
//                                 does; exit 0 on success
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "net/httpdownloader.h"
#include "splash/splash.h"
#include "tests/support/httpserver.h"

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "serve") == 0) {
        ravel::test::HttpServer server;
        server.serveFolder(argv[2]);
        printf("%d\n", server.port());
        fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0) {
        }
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "fetch") == 0) {
        return downloadFile(argv[2], argv[3], kArchiveLimits, setProgress) ? 0 : 1;
    }
    fprintf(stderr, "usage: bench-download serve FOLDER | fetch URL PATH\n");
    return 2;
}
