// Explicit-sequence records: whatever the peer sends (raw bytes, sealed
// records, replays, damaged frames) each read returns a plaintext or an
// error; sequence numbers only rise.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto session = murl::fuzz::clientSession();
  murl::fuzz::PeerConn peer(murl::fuzz::WireBuilder().build(in, 0));
  uint64_t last = 0;
  for (int i = 0; i < 64; ++i) {
    auto record = session->ReadEncrypted(*peer.conn);
    if (session->readSeq() < last) std::abort();
    last = session->readSeq();
    if (!record && !record.error().message().starts_with("decryption failed") &&
        !record.error().message().starts_with("replay attack")) {
      break;  // the stream is out of step or over
    }
  }
  return 0;
}
