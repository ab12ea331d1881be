// The messages between the server's processes, as the privileged side
// reads them: each parser takes exactly its fields or refuses the whole
// message, and what it takes encodes back to the same bytes.
#include <cstdlib>

#include "knock_service.h"
#include "privsep_ipc.h"

namespace {

using murl::server::privsep::Type;

std::vector<uint8_t> bodyOf(const murl::server::privsep::Writer& w) {
  const auto b = w.bytes();
  return {b.begin() + 1, b.end()};
}

void same(std::span<const uint8_t> body, const murl::server::privsep::Writer& again) {
  const std::vector<uint8_t> encoded = bodyOf(again);
  if (!std::equal(body.begin(), body.end(), encoded.begin(), encoded.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace privsep = murl::server::privsep;
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto r = privsep::parseIdentify(body)) same(body, privsep::encodeIdentify(*r));
      break;
    case 1:
      if (auto r = privsep::parseTerminal(body)) same(body, privsep::encodeTerminal(*r));
      break;
    case 2:
      if (auto r = privsep::parseClaim(body)) same(body, privsep::encodeClaim(*r));
      break;
    case 3:
      (void)privsep::parseSetup(body);
      break;
    case 4: {
      privsep::Message m;
      m.type = Type::Knock;
      m.body.assign(body.begin(), body.end());
      if (auto k = murl::server::parseKnockFields(m))
        same(body, murl::server::encodeKnockFields(*k));
      break;
    }
    case 5: {
      privsep::Reader rd(body);
      privsep::ConnectionState state;
      privsep::takeState(rd, state);
      (void)rd.done();
      break;
    }
    case 6:
      if (auto r = privsep::parseConnection(body)) same(body, privsep::encodeConnection(*r));
      break;
    case 7:
      if (auto r = privsep::parseHandOver(body)) same(body, privsep::encodeHandOver(*r));
      break;
  }
  return 0;
}
