// ML-KEM-768: key generation, encapsulation and decapsulation, each alone
// and the three together as one connection's key exchange does them (the
// goal for the three: 0.2 ms on the project's machine).
//
//   scripts/bench-mlkem.sh [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "crypto/crypto.h"
#include "crypto/mlkem.h"

namespace {

namespace mlkem = murl::crypto::mlkem768;

template <class T>
T must(murl::Result<T> r) {
  if (!r) std::abort();
  return std::move(r).value();
}

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(must(mlkem::generate()));
}
BENCHMARK(BM_MlKem768KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKem768Encaps(benchmark::State& state) {
  const auto pair = must(mlkem::generate());
  for (auto _ : state) benchmark::DoNotOptimize(must(mlkem::encapsulate(pair.encapsulationKey)));
}
BENCHMARK(BM_MlKem768Encaps)->Unit(benchmark::kMicrosecond);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto pair = must(mlkem::generate());
  const auto enc = must(mlkem::encapsulate(pair.encapsulationKey));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(mlkem::decapsulate(pair.decapsulationKey, enc.ciphertext)));
  }
}
BENCHMARK(BM_MlKem768Decaps)->Unit(benchmark::kMicrosecond);

// What one exchange costs both ends together.
void BM_MlKem768KeyGenEncapsDecaps(benchmark::State& state) {
  for (auto _ : state) {
    const auto pair = must(mlkem::generate());
    const auto enc = must(mlkem::encapsulate(pair.encapsulationKey));
    auto shared = must(mlkem::decapsulate(pair.decapsulationKey, enc.ciphertext));
    if (shared != enc.sharedSecret) std::abort();
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_MlKem768KeyGenEncapsDecaps)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  murl::crypto::initLibrary();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
