// The bookkeeping a resumable session adds to every DATA frame: the sender
// keeps what it sent until the peer acknowledges it, the receiver counts
// and decides when to acknowledge. Figures in bytes per second, to set
// beside the channel's own throughput (tens to hundreds of MB/s).
//
//   resume_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "channel/resume.h"

namespace {

using murl::channel::ResumeState;

// Shell output as the server relays it: reads of `size` bytes, held up to
// the default 4 MiB, acknowledged by the client every kAckBytes.
void BM_SenderHoldsAndFrees(benchmark::State& state) {
  const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 'x');
  ResumeState sender(4 * 1024 * 1024);
  uint64_t acked = 0;
  for (auto _ : state) {
    sender.recordSent(chunk);
    if (sender.sentTotal() - acked >= murl::channel::kAckBytes) {
      acked = sender.sentTotal();
      benchmark::DoNotOptimize(sender.acknowledge(acked));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SenderHoldsAndFrees)->Arg(1)->Arg(256)->Arg(16384);

// The receiving side of every DATA frame: count, and ask whether an ACK is due.
void BM_ReceiverCountsAndAcks(benchmark::State& state) {
  ResumeState receiver(1024 * 1024);
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    receiver.recordReceived(size);
    benchmark::DoNotOptimize(receiver.takeAckDue(std::chrono::steady_clock::now()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReceiverCountsAndAcks)->Arg(1)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
