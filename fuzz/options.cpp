// The client's option parser: any argument vector (arguments split at NUL
// bytes) parses or gives an error line, never a crash.
#include "client/options.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  murl::client::ClientConfig config;
  int64_t serverIndex = 0, userIndex = 0;
  murl::client::OptionSet set("Usage: murl [options] [username]");
  murl::client::defineClientOptions(set, config, &serverIndex, &userIndex);
  auto outcome = set.parse(argv);
  if (outcome && *outcome == murl::client::OptionSet::Outcome::Parsed &&
      set.positional().size() > argv.size()) {
    std::abort();
  }
  return 0;
}
