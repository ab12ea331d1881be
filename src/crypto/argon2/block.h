// The Argon2 memory block and the compression kernels that fill it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace murl::crypto::argon2 {

inline constexpr size_t kBlockWords = 128;  // 1024 bytes

struct alignas(64) Block {
  uint64_t v[kBlockWords];
};

// out = G(prev, ref) (RFC 9106 §3.5), or out ^= G(prev, ref) when withXor
// is set (version 0x13, every pass after the first). scratch holds two
// blocks of working space that may receive secret-derived data; the caller
// wipes it when done. out never aliases prev or ref.
using CompressFn = void (*)(const Block& prev, const Block& ref, Block& out, bool withXor,
                            Block* scratch);

void compressPortable(const Block& prev, const Block& ref, Block& out, bool withXor,
                      Block* scratch);
#if defined(__x86_64__)
#define MURL_ARGON2_X86 1
// Built with -mavx2 / -mavx512f -mavx512bw; call only where the processor
// has those features.
void compressAvx2(const Block& prev, const Block& ref, Block& out, bool withXor, Block* scratch);
void compressAvx512(const Block& prev, const Block& ref, Block& out, bool withXor, Block* scratch);
#else
#define MURL_ARGON2_X86 0
#endif

}  // namespace murl::crypto::argon2
