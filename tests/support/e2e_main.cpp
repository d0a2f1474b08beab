// The main function of every end-to-end test program: one fake service for all its tests.
#include <gtest/gtest.h>

#include "support/harness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    folvane::testing_support::install_e2e_support();
    return RUN_ALL_TESTS();
}
