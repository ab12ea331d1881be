// Stream framing over loopback TCP: bulk throughput (seal + write on one
// end, read + open on the other) in the legacy form and the padded form,
// bare and as DATA frames of session control, and the round trip of one
// keystroke through an echoing peer.
//
//   channel_bench                       all
//   channel_bench --benchmark_filter=Echo
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/net.h"

namespace {

using murl::UniqueFd;
using murl::channel::Conn;
using murl::channel::EncryptedSession;
using murl::channel::Role;

struct Pair {
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

Pair loopbackPair() {
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l.get(), 1);
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  auto c = Conn::dial("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::chrono::seconds(5));
  if (!c) std::abort();
  Pair p;
  p.client = std::move(*c);
  p.server = Conn::adopt(UniqueFd(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  return p;
}

std::unique_ptr<EncryptedSession> session(Role role, int64_t padding) {
  std::vector<uint8_t> k1(32, 1), k2(32, 2);
  auto s = EncryptedSession::create(k1, k2, role);
  if (!s) std::abort();
  (*s)->SetPaddingSize(padding);
  return std::move(*s);
}

// Bulk output: the "server" writes chunks, the "client" reads and opens
// them. `framed`: as DATA frames of session control, sent by the writer's
// frame link and taken one by one by the reader's, as the relay and the
// client do.
void bulk(benchmark::State& state, bool framed) {
  using murl::channel::FrameLink;
  using murl::channel::FrameSender;
  const int64_t padding = state.range(0);
  const size_t chunk = static_cast<size_t>(state.range(1));
  auto pair = loopbackPair();
  auto writer = session(Role::Server, padding);
  auto reader = session(Role::Client, padding);
  std::optional<FrameLink> out;
  if (framed) out.emplace(*pair.server, *writer, FrameSender::Server, std::chrono::seconds(10));
  std::thread drain([&] {
    if (framed) {
      FrameLink in(*pair.client, *reader, FrameSender::Client);
      while (in.receive()) {
      }
      return;
    }
    std::vector<uint8_t> buf(65536);
    while (reader->ReadStream(*pair.client, buf)) {
    }
  });
  std::vector<uint8_t> data(chunk, 0x5A);
  for (auto _ : state) {
    const bool sent = framed ? static_cast<bool>(out->sendData(data))
                             : static_cast<bool>(writer->WriteStream(*pair.server, data));
    if (!sent) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // The reader has to have taken everything before the clock counts as done.
  (void)pair.server->shutdownWrite();
  drain.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(chunk) / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_Throughput(benchmark::State& state) {
  bulk(state, false);
}
BENCHMARK(BM_Throughput)
    ->ArgNames({"P", "chunk"})
    ->Args({0, 4095})
    ->Args({0, 4096})
    ->Args({0, 32768})
    ->Args({4096, 4094})
    ->Args({4096, 32752})
    ->Args({64, 4096})
    ->UseRealTime()
    ->MinTime(1.0);

void BM_FramedThroughput(benchmark::State& state) {
  bulk(state, true);
}
BENCHMARK(BM_FramedThroughput)
    ->ArgNames({"P", "chunk"})
    ->Args({0, 4095})
    ->Args({4096, 4093})
    ->Args({64, 4087})
    ->UseRealTime()
    ->MinTime(1.0);

// One keystroke to an echoing peer and back.
void BM_EchoRoundTrip(benchmark::State& state) {
  const int64_t padding = state.range(0);
  auto pair = loopbackPair();
  auto client = session(Role::Client, padding);
  auto server = session(Role::Server, padding);
  std::thread echo([&] {
    uint8_t buf[65536];
    for (;;) {
      auto n = server->ReadStream(*pair.server, buf);
      if (!n) break;
      if (!server->WriteStream(*pair.server, std::span<const uint8_t>(buf, *n))) break;
    }
  });
  const uint8_t key = 'k';
  uint8_t buf[65536];
  for (auto _ : state) {
    if (!client->WriteStream(*pair.client, std::span<const uint8_t>(&key, 1)) ||
        !client->ReadStream(*pair.client, buf)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  (void)pair.client->shutdownWrite();
  echo.join();
}
BENCHMARK(BM_EchoRoundTrip)
    ->ArgName("P")
    ->Arg(0)
    ->Arg(64)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
