// The launcher's whole run: from reading its own file to the end of the
// process. Never returns; every road ends with endRun(code).
#pragma once

[[noreturn]] void extractWrapperTail(const char* exePath, int userArgc, char** userArgv, int argc,
                                     char** argv, bool prepareOnly);
