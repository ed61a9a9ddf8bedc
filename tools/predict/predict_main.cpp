// sarnel-fqpredict (also run as sarnel-fq and sarnel-predict).

#include <cerrno>

#include "tools/predict/predict_helper.h"

// No code in this process, the prediction layer included, opens a socket:
// the executable's own definition is the one every library binds to.
extern "C" __attribute__((visibility("default"))) int socket(int, int, int)
{
    errno = ENOTSUP;
    return -1;
}

int main(int argc, char **argv) { return PredictHelperMain(argc, argv); }
