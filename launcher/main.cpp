/*
 * Hands argc and argv to run, which never returns.
 */
#include "launcher/runner.h"

int main(int argc, char** argv) { run(argc, argv); }
