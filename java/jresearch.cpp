#include "java/jresearch.h"

#include "common/log.h"

// The system runtime is not looked at yet: every online install downloads.
bool copyCompatibleSystemJre(const JreStepInputs& /*in*/, char* tempFolder, char* runtimeVersion) {
    logStartSection("Setting up online JRE");
    runtimeVersion[0] = '\0';
    tempFolder[0] = '\0';
    logMessage("[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n");
    return false;
}
