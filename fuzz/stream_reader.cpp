// Padded and legacy stream readers: the padding size and the receive buffer
// come from the input, then a mix of sealed packets, damaged packets and raw
// bytes. Every read fits the buffer and the packet; nothing crashes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly small sizes, so many packets fit one input; the largest too.
  const uint16_t pick = in.ConsumeIntegral<uint16_t>();
  const int64_t padding = pick == 0xffff ? murl::channel::kMaxPaddingSize : pick % 600;
  std::vector<uint8_t> buffer(in.ConsumeIntegralInRange<size_t>(1, 70000));
  auto session = murl::fuzz::clientSession();
  session->SetPaddingSize(padding);
  const bool valid = padding == 0 || padding >= murl::channel::kMinPaddingSize;
  murl::fuzz::PeerConn peer(murl::fuzz::WireBuilder().build(in, valid ? padding : 0));
  for (int i = 0; i < 256; ++i) {
    auto got = session->ReadStream(*peer.conn, buffer);
    if (got && (*got > buffer.size() || (padding > 0 && *got > size_t(padding) - 2))) std::abort();
    if (!got && (got.error().is(murl::ErrorKind::EndOfStream) ||
                 got.error().is(murl::ErrorKind::UnexpectedEof) || !valid)) {
      break;
    }
  }
  return 0;
}
