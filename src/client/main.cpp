#include "client/entry.h"

int main(int argc, char** argv) {
  return murl::client::Main(argc, argv);
}
