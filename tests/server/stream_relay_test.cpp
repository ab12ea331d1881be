#include "stream_relay.h"

#include <gtest/gtest.h>

namespace murl::server {
namespace {

TEST(OutboundReadSizeTest, PaddedReadsAskForWholePayloads) {
  struct Case {
    int64_t padding;
    size_t want;
  };
  const Case cases[] = {
      {0, 16384},      // legacy form: the whole buffer
      {3, 4095},       // one-byte payloads
      {64, 66 * 62},   // as many 62-byte payloads as one terminal read gives
      {100, 41 * 98},  //
      {4096, 4094},    // one full packet a read, never a 1-byte second one
      {4097, 4095},    // a payload of one terminal read
      {8192, 8190},    // larger payloads: one packet a read
      {65537, 16384},  // capped by the buffer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outboundReadSize(c.padding), c.want) << "P=" << c.padding;
  }
}

}  // namespace
}  // namespace murl::server
