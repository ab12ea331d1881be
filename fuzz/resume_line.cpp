// The resume extension's readers of peer bytes: the answer line of a
// resuming client, the control frames in both directions, and the counts a
// peer sends into a ResumeState (acknowledgements and resume positions).
//
// The whole input is read as an answer line and as a frame from each side;
// whatever is accepted must be written back byte for byte by its encoder,
// and its views must lie inside the input. The same input then drives a
// ResumeState with a script of operations, checked step by step against a
// plain model of the counts: a count beyond what was sent is refused, what
// is sent again is exactly the recorded bytes from the model's position on,
// and what is reported lost closes the gap.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/frames.h"
#include "channel/resume.h"
#include "frame_encode.h"

namespace {

using murl::channel::FrameSender;
using murl::channel::FrameType;

void check(bool ok) {
  if (!ok) std::abort();
}

void answerLine(std::span<const uint8_t> input) {
  auto parsed = murl::channel::parseResumeAnswerLine(input);
  if (!parsed) return;
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::string line = parsed->resume
                         ? murl::channel::resumeAnswerLine(parsed->answer, *parsed->resume)
                         : murl::channel::connKeyV2Line(parsed->answer);
  // The only other accepted form ends in CR LF.
  check(line == text || line.insert(line.size() - 1, "\r") == text);
  if (parsed->resume) {
    bool named = false;
    for (const auto& f : parsed->answer.features) named |= f == murl::channel::kResumeFeature;
    check(named);
  }
}

bool inside(std::span<const uint8_t> view, std::span<const uint8_t> input) {
  return view.empty() ||
         (view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size());
}

void frame(std::span<const uint8_t> input, FrameSender sender) {
  auto f = murl::channel::parseFrame(input, sender);
  if (!f || f->ignored) return;
  check(inside(f->data, input) && inside(f->proof, input));
  // Only the frames of the right direction get this far.
  switch (f->type) {
    case FrameType::Resume:
      check(sender == FrameSender::Client);
      break;
    case FrameType::Resumed:
    case FrameType::Refused:
      check(sender == FrameSender::Server);
      break;
    default:
      break;
  }
  const std::vector<uint8_t> again = murl::fuzz::reencodeFrame(*f);
  check(again.size() == input.size() && std::equal(again.begin(), again.end(), input.begin()));
}

// The byte at stream position `pos`: lets a resend be checked against what
// was recorded there.
uint8_t byteAt(uint64_t pos) {
  return static_cast<uint8_t>(pos % 251);
}

std::vector<uint8_t> bytesAt(uint64_t from, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = byteAt(from + i);
  return out;
}

// A count a peer might send: near what was sent (either side of it), near
// the oldest byte held, or anything.
uint64_t peerCount(FuzzedDataProvider& in, uint64_t sent, uint64_t base) {
  const int64_t delta = in.ConsumeIntegralInRange<int64_t>(-300, 300);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return sent + static_cast<uint64_t>(delta);
    case 1:
      return base + static_cast<uint64_t>(delta);
    default:
      return in.ConsumeIntegral<uint64_t>();
  }
}

void resumeState(FuzzedDataProvider& in) {
  using namespace std::chrono;
  const size_t limit = in.ConsumeIntegralInRange<size_t>(0, 4096);
  murl::channel::ResumeState state(limit);
  // The model: bytes [base, sent) held; received, and what was last acknowledged when.
  uint64_t sent = 0;
  uint64_t base = 0;
  uint64_t received = 0;
  uint64_t acked = 0;
  steady_clock::time_point lastAck{};
  steady_clock::time_point now{};
  for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 6000);
        state.recordSent(bytesAt(sent, n));
        sent += n;
        if (sent - base > limit) base = sent - limit;
        break;
      }
      case 1: {
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 3000);
        const size_t taken = state.recordSentBounded(bytesAt(sent, n));
        check(taken == std::min<uint64_t>(n, limit - (sent - base)));
        sent += taken;
        break;
      }
      case 2: {
        const uint64_t count = peerCount(in, sent, base);
        const auto st = state.acknowledge(count);
        check(st.ok() == (count <= sent));
        if (st.ok() && count > base) base = count;
        break;
      }
      case 3: {
        const uint64_t count = peerCount(in, sent, base);
        auto r = state.resendFrom(count);
        check(r.ok() == (count <= sent));
        if (!r) break;
        const uint64_t from = std::max(count, base);
        check(r->lost == from - count);
        check(r->bytes.size() == sent - from && r->bytes.size() <= limit);
        check(r->bytes == bytesAt(from, r->bytes.size()));
        break;
      }
      case 4: {
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 40000);
        state.recordReceived(n);
        received += n;
        break;
      }
      case 5: {
        now += milliseconds(in.ConsumeIntegralInRange<int>(0, 700));
        const auto due = state.takeAckDue(now);
        const uint64_t pending = received - acked;
        const bool expect = pending > 0 && (pending >= murl::channel::kAckBytes ||
                                            now - lastAck >= murl::channel::kAckInterval);
        check(due.has_value() == expect);
        if (due) {
          check(*due == received);
          acked = received;
          lastAck = now;
        }
        break;
      }
    }
    check(state.sentTotal() == sent && state.held() == sent - base && state.held() <= limit);
    check(state.receivedTotal() == received);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  answerLine(input);
  frame(input, FrameSender::Client);
  frame(input, FrameSender::Server);
  FuzzedDataProvider in(data, size);
  resumeState(in);
  return 0;
}
