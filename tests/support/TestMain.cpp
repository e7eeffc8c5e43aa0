#include <gtest/gtest.h>

#include "support/TestSupport.h"

int main(int argc, char** argv) {
    // The machine's own proxy settings must not reach the code under test: suites that need a proxy
    // set one themselves.
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY", "XDG_CURRENT_DESKTOP"})
        skvtest::UnsetEnv(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
