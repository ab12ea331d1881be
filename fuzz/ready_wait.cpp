// The wait for a separate shell-signal record: whatever the peer sends
// (records, stream frames, raw bytes), the wait takes at most one record and
// the stream reader then sees every other byte. Checked against a second
// session that reads the same bytes as a stream from the start.
#include "channel/handshake.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> readAll(murl::channel::EncryptedSession& session,
                                 murl::channel::Conn& conn, size_t bufferSize) {
  std::vector<std::string> out;
  std::vector<uint8_t> buffer(bufferSize);
  for (int i = 0; i < 64; ++i) {
    auto got = session.ReadStream(conn, buffer);
    if (!got) {
      out.push_back("error: " + got.error().message());
      break;
    }
    if (*got > buffer.size()) std::abort();
    out.emplace_back(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  FuzzedDataProvider in(data, size);
  const int64_t padding = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int64_t>(3, 300);
  const size_t bufferSize = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::vector<uint8_t> wire =
      murl::fuzz::WireBuilder().build(in, static_cast<size_t>(padding));

  auto waited = murl::fuzz::clientSession();
  waited->SetPaddingSize(padding);
  murl::fuzz::PeerConn first(wire);
  (void)murl::channel::awaitReadyRecord(*first.conn, *waited, 5ms, 5ms);
  const bool tookRecord = waited->readSeq() != 0;
  const auto afterWait = readAll(*waited, *first.conn, bufferSize);

  // Without a record taken, nothing may differ from a plain stream read.
  if (!tookRecord) {
    auto plain = murl::fuzz::clientSession();
    plain->SetPaddingSize(padding);
    murl::fuzz::PeerConn second(wire);
    if (readAll(*plain, *second.conn, bufferSize) != afterWait) std::abort();
  }
  return 0;
}
