#include "crypto/argon2/argon2_engine.h"

#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/argon2/blake2b.h"
#include "crypto/argon2/block.h"
#include "util/secret.h"

namespace murl::crypto::argon2 {
namespace {

constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kTypeId = 2;  // Argon2id
constexpr uint32_t kSlices = 4;
constexpr uint32_t kAddressesPerBlock = kBlockWords;
constexpr size_t kHugePage = size_t{2} << 20;

const Block kZeroBlock{};

inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

CompressFn kernelFor(Target target) {
  switch (target) {
#if MURL_ARGON2_X86
    case Target::Avx512:
      return compressAvx512;
    case Target::Avx2:
      return compressAvx2;
#else
    case Target::Avx512:
    case Target::Avx2:
      break;
#endif
    case Target::Portable:
      break;
  }
  return compressPortable;
}

// Slice barrier: the lanes of one slice only reference blocks of finished
// slices, so the threads meet after every slice. A short spin covers the
// usual case of threads finishing together; then the thread sleeps.
class SliceBarrier {
 public:
  void setParties(uint32_t parties) { m_parties = parties; }

  void arriveAndWait() {
    const uint32_t generation = m_generation.load(std::memory_order_acquire);
    if (m_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == m_parties) {
      m_arrived.store(0, std::memory_order_relaxed);
      m_generation.fetch_add(1, std::memory_order_release);
      m_generation.notify_all();
      return;
    }
    for (int spin = 0; spin < 4000; ++spin) {
      if (m_generation.load(std::memory_order_acquire) != generation) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (m_generation.load(std::memory_order_acquire) == generation) {
      m_generation.wait(generation, std::memory_order_acquire);
    }
  }

 private:
  uint32_t m_parties = 1;
  std::atomic<uint32_t> m_arrived{0};
  std::atomic<uint32_t> m_generation{0};
};

// The memory matrix: anonymous pages, huge pages requested. Every block is
// derived from the password, so each worker wipes the lanes it filled once
// the last slice is done (see worker), before the pages are unmapped. The
// pages fault in on the workers' first writes, spread over the threads;
// touching them all up front from one thread measured no faster.
class Matrix {
 public:
  static Result<std::unique_ptr<Matrix>> create(uint64_t blocks) {
    const size_t bytes = static_cast<size_t>(blocks) * sizeof(Block);
    // Reserve one huge page more and trim, so the matrix starts on a
    // huge-page boundary even where the kernel does not align large
    // mappings itself; the unused ends are never touched.
    const size_t reserve = bytes + kHugePage;
    void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      return errorf("argon2id: cannot allocate %llu KiB", static_cast<unsigned long long>(blocks));
    }
    const auto raw = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (raw + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    if (start > raw) munmap(p, start - raw);
    const uintptr_t end = start + bytes;
    if (raw + reserve > end) munmap(reinterpret_cast<void*>(end), raw + reserve - end);
    auto* blocksAt = reinterpret_cast<Block*>(start);
    madvise(blocksAt, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are just smaller
    // Every block derives from the password: keep the matrix out of any core
    // file. Not locked in memory: 256 MiB is above the usual RLIMIT_MEMLOCK,
    // and locking would fault every page in from one thread up front.
    madvise(blocksAt, bytes, MADV_DONTDUMP);
    return std::unique_ptr<Matrix>(new Matrix(blocksAt, bytes));
  }
  ~Matrix() { munmap(m_blocks, m_bytes); }
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  Block* blocks() const { return m_blocks; }

 private:
  Matrix(Block* blocks, size_t bytes) : m_blocks(blocks), m_bytes(bytes) {}
  Block* m_blocks;
  size_t m_bytes;
};

struct LaneCursor {
  uint32_t lane = 0;
  uint64_t ref = 0;  // block index of the reference for the next block
  Block input;       // data-independent addressing: counter block
  Block addresses;   // and the pseudo-random values derived from it
};

struct ThreadState {
  Block scratch[2];
  Block partial;  // XOR of the last blocks of this thread's lanes
  std::vector<LaneCursor> cursors;
};

struct Run {
  uint32_t passes = 0;
  uint32_t lanes = 0;
  uint32_t laneLength = 0;
  uint32_t segmentLength = 0;
  uint64_t totalBlocks = 0;
  Block* memory = nullptr;
  CompressFn compress = nullptr;
  uint8_t h0[Blake2b::kMaxDigest] = {};
  uint32_t threadCount = 1;
  std::atomic<uint32_t> started{0};
  SliceBarrier barrier;
};

// RFC 9106 §3.4.1.1 / §3.4.2: map the pseudo-random value J1 || J2 of the
// block at (pass, slice, index) to the absolute index of its reference.
uint64_t referenceIndex(const Run& run, uint32_t pass, uint32_t slice, uint32_t lane,
                        uint32_t index, uint64_t rand) {
  const uint64_t j1 = rand & 0xffffffffULL;
  const uint64_t j2 = rand >> 32;
  const uint32_t refLane = (pass == 0 && slice == 0) ? lane : static_cast<uint32_t>(j2 % run.lanes);
  const bool sameLane = refLane == lane;
  // The blocks that may be referenced: in the first pass, the finished
  // segments; afterwards, the last three segments (those of the other
  // slices). The own lane adds its blocks so far in this segment but never
  // the previous block; another lane loses its last finished block while
  // this segment has not started, because that block may not be the one
  // written last.
  const uint64_t finished =
      pass == 0 ? uint64_t{slice} * run.segmentLength : run.laneLength - run.segmentLength;
  uint64_t area;
  if (sameLane) {
    area = finished + index - 1;
  } else {
    area = finished - (index == 0 ? 1 : 0);
  }
  const uint64_t x = (j1 * j1) >> 32;
  const uint64_t y = (area * x) >> 32;
  const uint64_t relative = area - 1 - y;
  const uint64_t start =
      (pass == 0 || slice == kSlices - 1) ? 0 : uint64_t{slice + 1} * run.segmentLength;
  return uint64_t{refLane} * run.laneLength + (start + relative) % run.laneLength;
}

inline void prefetchBlock(const Block& b, bool forWrite = false) {
  const char* p = reinterpret_cast<const char*>(&b);
  if (forWrite) {
    for (size_t off = 0; off < sizeof(Block); off += 64) __builtin_prefetch(p + off, 1);
  } else {
    for (size_t off = 0; off < sizeof(Block); off += 64) __builtin_prefetch(p + off, 0);
  }
}

// RFC 9106 §3.4.1.2: the next 128 pseudo-random values, G(0, G(0, input))
// with the counter advanced. They derive from public parameters only.
void nextAddresses(const Run& run, LaneCursor& c) {
  ++c.input.v[6];
  Block tmp;
  Block work[2];
  run.compress(kZeroBlock, c.input, tmp, false, work);
  run.compress(kZeroBlock, tmp, c.addresses, false, work);
}

// Computes this thread's lanes of one slice, advancing them in step so that
// while one lane's next reference block is being fetched from memory the
// others compute.
void fillSlice(const Run& run, uint32_t pass, uint32_t slice, ThreadState& ts) {
  const bool independent = pass == 0 && slice < kSlices / 2;
  const uint32_t first = (pass == 0 && slice == 0) ? 2 : 0;
  const uint32_t segLen = run.segmentLength;
  if (first >= segLen) return;
  Block* mem = run.memory;
  const uint64_t laneLen = run.laneLength;
  for (LaneCursor& c : ts.cursors) {
    uint64_t rand;
    if (independent) {
      c.input = kZeroBlock;
      c.input.v[0] = pass;
      c.input.v[1] = c.lane;
      c.input.v[2] = slice;
      c.input.v[3] = run.totalBlocks;
      c.input.v[4] = run.passes;
      c.input.v[5] = kTypeId;
      nextAddresses(run, c);
      rand = c.addresses.v[first];
    } else {
      const uint64_t col = uint64_t{slice} * segLen + first;
      rand = mem[c.lane * laneLen + (col == 0 ? laneLen - 1 : col - 1)].v[0];
    }
    c.ref = referenceIndex(run, pass, slice, c.lane, first, rand);
    prefetchBlock(mem[c.ref]);
  }
  for (uint32_t index = first; index < segLen; ++index) {
    const uint64_t col = uint64_t{slice} * segLen + index;
    for (LaneCursor& c : ts.cursors) {
      const uint64_t base = c.lane * laneLen;
      Block& out = mem[base + col];
      const Block& prev = mem[base + (col == 0 ? laneLen - 1 : col - 1)];
      run.compress(prev, mem[c.ref], out, pass > 0, ts.scratch);
      const uint32_t next = index + 1;
      if (next == segLen) continue;
      uint64_t rand;
      if (independent) {
        if (next % kAddressesPerBlock == 0) nextAddresses(run, c);
        rand = c.addresses.v[next % kAddressesPerBlock];
      } else {
        rand = out.v[0];
      }
      c.ref = referenceIndex(run, pass, slice, c.lane, next, rand);
      prefetchBlock(mem[c.ref]);
      // After the first pass the next block is read (to be XORed) before
      // it is overwritten; with several lanes interleaved the hardware
      // prefetcher does not always follow that stream.
      if (pass > 0) prefetchBlock(mem[base + col + 1], true);
    }
  }
}

// RFC 9106 §3.2 step 3-4: the first two blocks of a lane.
void firstBlocks(const Run& run, uint32_t lane) {
  uint8_t bytes[sizeof(Block)];
  for (uint32_t j = 0; j < 2; ++j) {
    uint8_t suffix[8];
    for (int i = 0; i < 4; ++i) {
      suffix[i] = static_cast<uint8_t>(j >> (8 * i));
      suffix[4 + i] = static_cast<uint8_t>(lane >> (8 * i));
    }
    blake2bLong(bytes, {std::span<const uint8_t>(run.h0), suffix});
    Block& b = run.memory[uint64_t{lane} * run.laneLength + j];
    for (size_t k = 0; k < kBlockWords; ++k) b.v[k] = load64(bytes + 8 * k);
  }
  secureWipe(bytes, sizeof bytes);
}

void worker(Run& run, uint32_t id, ThreadState& ts) {
  while (run.started.load(std::memory_order_acquire) == 0) {
    run.started.wait(0, std::memory_order_acquire);
  }
  for (uint32_t lane = id; lane < run.lanes; lane += run.threadCount) {
    LaneCursor c;
    c.lane = lane;
    ts.cursors.push_back(c);
    firstBlocks(run, lane);
  }
  for (uint32_t pass = 0; pass < run.passes; ++pass) {
    for (uint32_t slice = 0; slice < kSlices; ++slice) {
      fillSlice(run, pass, slice, ts);
      run.barrier.arriveAndWait();
    }
  }
  // Every thread is past the last slice, so no one reads these lanes any
  // more: fold in their last blocks and wipe them.
  ts.partial = kZeroBlock;
  for (const LaneCursor& c : ts.cursors) {
    Block* lane = run.memory + uint64_t{c.lane} * run.laneLength;
    const Block& last = lane[run.laneLength - 1];
    for (size_t k = 0; k < kBlockWords; ++k) ts.partial.v[k] ^= last.v[k];
    secureWipe(lane, sizeof(Block) * run.laneLength);
  }
  secureWipe(ts.scratch, sizeof ts.scratch);
}

uint32_t processorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Status validate(std::span<uint8_t> out, const Inputs& in, const Params& p) {
  constexpr uint64_t kMaxLength = 0xffffffffULL;
  if (out.size() < 4 || out.size() > kMaxLength) {
    return Error("argon2id: tag length must be 4 to 2^32-1 bytes");
  }
  if (in.salt.size() < 8) return Error("argon2id: salt must be at least 8 bytes");
  if (in.password.size() > kMaxLength || in.salt.size() > kMaxLength ||
      in.secret.size() > kMaxLength || in.associatedData.size() > kMaxLength) {
    return Error("argon2id: input longer than 2^32-1 bytes");
  }
  if (p.passes < 1) return Error("argon2id: passes must be at least 1");
  if (p.lanes < 1 || p.lanes > 0xffffff) return Error("argon2id: lanes must be 1 to 2^24-1");
  if (uint64_t{p.memoryKiB} < 8 * uint64_t{p.lanes}) {
    return Error("argon2id: memory must be at least 8 KiB per lane");
  }
  return {};
}

}  // namespace

const char* targetName(Target target) {
  switch (target) {
    case Target::Avx512:
      return "avx512";
    case Target::Avx2:
      return "avx2";
    case Target::Portable:
      break;
  }
  return "portable";
}

bool targetSupported(Target target) {
  switch (target) {
#if MURL_ARGON2_X86
    case Target::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case Target::Avx2:
      return __builtin_cpu_supports("avx2");
#else
    case Target::Avx512:
    case Target::Avx2:
      return false;
#endif
    case Target::Portable:
      break;
  }
  return true;
}

Target bestTarget() {
  static const Target best = [] {
    if (targetSupported(Target::Avx512)) return Target::Avx512;
    if (targetSupported(Target::Avx2)) return Target::Avx2;
    return Target::Portable;
  }();
  return best;
}

Status argon2idWith(Target target, std::span<uint8_t> out, const Inputs& in, const Params& params) {
  if (!targetSupported(target)) {
    return errorf("argon2id: the %s kernel does not run on this processor", targetName(target));
  }
  if (Status s = validate(out, in, params); !s) return s;

  Run run;
  run.passes = params.passes;
  run.lanes = params.lanes;
  // RFC 9106 §3.2 step 2: m' = 4p * floor(m / 4p) blocks.
  const uint64_t perLane = uint64_t{params.memoryKiB} / (uint64_t{kSlices} * params.lanes);
  run.segmentLength = static_cast<uint32_t>(perLane);
  run.laneLength = static_cast<uint32_t>(perLane * kSlices);
  run.totalBlocks = uint64_t{run.laneLength} * params.lanes;
  run.compress = kernelFor(target);

  // RFC 9106 §3.2 step 1: H0 over the parameters and inputs.
  {
    Blake2b h(Blake2b::kMaxDigest);
    h.updateLe32(params.lanes);
    h.updateLe32(static_cast<uint32_t>(out.size()));
    h.updateLe32(params.memoryKiB);
    h.updateLe32(params.passes);
    h.updateLe32(kVersion);
    h.updateLe32(kTypeId);
    for (auto piece : {in.password, in.salt, in.secret, in.associatedData}) {
      h.updateLe32(static_cast<uint32_t>(piece.size()));
      h.update(piece);
    }
    h.final(run.h0);
  }

  auto matrix = Matrix::create(run.totalBlocks);
  if (!matrix) {
    secureWipe(run.h0, sizeof run.h0);
    return matrix.error();
  }
  run.memory = (*matrix)->blocks();

  uint32_t wanted = params.threads != 0 ? params.threads : processorCount();
  if (wanted > params.lanes) wanted = params.lanes;
  std::vector<ThreadState> states(wanted);
  std::vector<std::thread> threads;
  threads.reserve(wanted);
  for (uint32_t id = 1; id < wanted; ++id) {
    try {
      threads.emplace_back(worker, std::ref(run), id, std::ref(states[id]));
    } catch (const std::system_error&) {
      break;  // run with the threads we have
    }
  }
  run.threadCount = static_cast<uint32_t>(threads.size()) + 1;
  run.barrier.setParties(run.threadCount);
  run.started.store(1, std::memory_order_release);
  run.started.notify_all();
  worker(run, 0, states[0]);
  for (auto& t : threads) t.join();

  // RFC 9106 §3.2 steps 7-8: the tag is H' of the XOR of the last column.
  Block& final = states[0].partial;
  for (uint32_t id = 1; id < run.threadCount; ++id) {
    for (size_t k = 0; k < kBlockWords; ++k) final.v[k] ^= states[id].partial.v[k];
  }
  uint8_t bytes[sizeof(Block)];
  for (size_t k = 0; k < kBlockWords; ++k) store64(bytes + 8 * k, final.v[k]);
  blake2bLong(out, {std::span<const uint8_t>(bytes)});
  secureWipe(bytes, sizeof bytes);
  for (auto& s : states) secureWipe(&s.partial, sizeof s.partial);
  secureWipe(run.h0, sizeof run.h0);
  return {};
}

}  // namespace murl::crypto::argon2
