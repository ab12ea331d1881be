#include "client/entry.h"
#include "crypto/crypto.h"

int main(int argc, char** argv) {
  murl::crypto::initLibrary();
  return murl::client::Main(argc, argv);
}
