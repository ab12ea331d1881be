// The main of every test program: libcrypto is set up the way the programs
// set it up, without its clean-up at exit. Several tests leave a session's
// detached task to finish on its own; with the clean-up in place, exit could
// free libcrypto's state while such a task still seals a record or releases
// its per-thread state.
#include "crypto/crypto.h"
#include "gtest/gtest.h"

int main(int argc, char** argv) {
  murl::crypto::initLibrary();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
