// For targets whose code logs: libFuzzer's start-up hook points APPDATA at a fresh folder of the
// target's own, so no run writes into the user's application folder.
#pragma once

#include <cstdlib>
#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char dir[] = "/tmp/tessivane-fuzz.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("APPDATA", dir, 1);
    return 0;
}
