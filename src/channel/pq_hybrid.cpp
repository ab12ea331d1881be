#include "channel/pq_hybrid.h"

#include <algorithm>

namespace murl::channel {

namespace mlkem = crypto::mlkem768;

PqClientShareBytes encodePqClientShare(const PqClientShare& share) {
  PqClientShareBytes out{};
  std::copy(share.x25519.begin(), share.x25519.end(), out.begin());
  std::copy(share.encapsulationKey.begin(), share.encapsulationKey.end(),
            out.begin() + crypto::kX25519KeySize);
  return out;
}

PqServerShareBytes encodePqServerShare(const PqServerShare& share) {
  PqServerShareBytes out{};
  std::copy(share.x25519.begin(), share.x25519.end(), out.begin());
  std::copy(share.ciphertext.begin(), share.ciphertext.end(), out.begin() + crypto::kX25519KeySize);
  return out;
}

Result<PqClientShare> parsePqClientShare(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPqClientShareSize) {
    return errorf("hybrid client share must be %zu bytes, not %zu", kPqClientShareSize,
                  bytes.size());
  }
  PqClientShare share;
  const auto key = bytes.subspan(crypto::kX25519KeySize);
  if (Status s = mlkem::checkEncapsulationKey(key); !s) {
    return s.error().wrap("invalid hybrid client share");
  }
  std::copy_n(bytes.begin(), crypto::kX25519KeySize, share.x25519.begin());
  std::copy(key.begin(), key.end(), share.encapsulationKey.begin());
  return share;
}

Result<PqServerShare> parsePqServerShare(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPqServerShareSize) {
    return errorf("hybrid server share must be %zu bytes, not %zu", kPqServerShareSize,
                  bytes.size());
  }
  PqServerShare share;
  std::copy_n(bytes.begin(), crypto::kX25519KeySize, share.x25519.begin());
  std::copy(bytes.begin() + crypto::kX25519KeySize, bytes.end(), share.ciphertext.begin());
  return share;
}

crypto::Sha256Digest pqHybridTranscriptHash(const crypto::Sha256Digest& th,
                                            std::span<const uint8_t> clientShare,
                                            std::span<const uint8_t> serverShare) {
  return crypto::sha256({asBytes(kPqHybridLabel), th, clientShare, serverShare});
}

Result<SecretBytes> combinePqHybrid(const PqHybridSecrets& secrets,
                                    const crypto::Sha256Digest& thPq) {
  if (secrets.mlkem.size() != mlkem::kSharedSecretSize ||
      secrets.x25519.size() != crypto::kX25519KeySize) {
    return Error("hybrid key exchange: shared secrets must be 32 bytes each");
  }
  SecretBytes ikm;
  ikm.reserve(secrets.mlkem.size() + secrets.x25519.size());
  ikm.insert(ikm.end(), secrets.mlkem.begin(), secrets.mlkem.end());
  ikm.insert(ikm.end(), secrets.x25519.begin(), secrets.x25519.end());
  auto shared = crypto::hkdfSha256(ikm, thPq, asBytes(kPqHybridSharedInfo), 32);
  if (!shared) return shared.error().wrap("hybrid key exchange");
  return shared;
}

PqClientShareBytes PqHybridClient::share() const {
  return encodePqClientShare({x25519.publicKey, kem.encapsulationKey});
}

Result<PqHybridClient> pqHybridClientStart() {
  auto x = crypto::x25519Generate();
  if (!x) return x.error().wrap("hybrid key exchange");
  auto kem = mlkem::generate();
  if (!kem) return kem.error().wrap("hybrid key exchange");
  return PqHybridClient{std::move(*x), std::move(*kem)};
}

Result<PqHybridServerReply> pqHybridServerRespond(std::span<const uint8_t> clientShare,
                                                  const crypto::X25519KeyPair& serverX25519,
                                                  std::span<const uint8_t> m) {
  auto share = parsePqClientShare(clientShare);
  if (!share) return share.error();
  auto x = crypto::x25519(serverX25519.privateKey, share->x25519);
  if (!x) return x.error().wrap("hybrid key exchange");
  auto enc = m.empty() ? mlkem::encapsulate(share->encapsulationKey)
                       : mlkem::encapsulateWith(share->encapsulationKey, m);
  if (!enc) return enc.error().wrap("hybrid key exchange");
  PqHybridServerReply reply;
  reply.share = encodePqServerShare({serverX25519.publicKey, enc->ciphertext});
  reply.secrets.mlkem = std::move(enc->sharedSecret);
  reply.secrets.x25519 = std::move(*x);
  return reply;
}

Result<PqHybridSecrets> pqHybridClientFinish(const PqHybridClient& client,
                                             std::span<const uint8_t> serverShare) {
  auto share = parsePqServerShare(serverShare);
  if (!share) return share.error();
  auto x = crypto::x25519(client.x25519.privateKey, share->x25519);
  if (!x) return x.error().wrap("hybrid key exchange");
  auto k = mlkem::decapsulate(client.kem.decapsulationKey, share->ciphertext);
  if (!k) return k.error().wrap("hybrid key exchange");
  return PqHybridSecrets{std::move(*k), std::move(*x)};
}

std::vector<uint8_t> pqClientShare(PqGroup group, const PqHybridClient& client) {
  if (group == PqGroup::Hybrid) {
    const PqClientShareBytes share = client.share();
    return {share.begin(), share.end()};
  }
  return {client.kem.encapsulationKey.begin(), client.kem.encapsulationKey.end()};
}

Result<PqServerReply> pqServerRespond(PqGroup group, std::span<const uint8_t> clientShare,
                                      const crypto::X25519KeyPair& serverX25519,
                                      std::span<const uint8_t> m) {
  PqServerReply out;
  if (group == PqGroup::Hybrid) {
    auto reply = pqHybridServerRespond(clientShare, serverX25519, m);
    if (!reply) return reply.error();
    out.share.assign(reply->share.begin(), reply->share.end());
    out.secrets = std::move(reply->secrets);
    return out;
  }
  if (clientShare.size() != mlkem::kEncapsulationKeySize) {
    return errorf("ML-KEM client share must be %zu bytes, not %zu", mlkem::kEncapsulationKeySize,
                  clientShare.size());
  }
  if (Status s = mlkem::checkEncapsulationKey(clientShare); !s) {
    return s.error().wrap("invalid ML-KEM client share");
  }
  auto enc = m.empty() ? mlkem::encapsulate(clientShare) : mlkem::encapsulateWith(clientShare, m);
  if (!enc) return enc.error().wrap("ML-KEM key exchange");
  out.share.assign(enc->ciphertext.begin(), enc->ciphertext.end());
  out.secrets.mlkem = std::move(enc->sharedSecret);
  return out;
}

Result<PqHybridSecrets> pqClientFinish(PqGroup group, const PqHybridClient& client,
                                       std::span<const uint8_t> serverShare) {
  if (group == PqGroup::Hybrid) return pqHybridClientFinish(client, serverShare);
  if (serverShare.size() != mlkem::kCiphertextSize) {
    return errorf("ML-KEM server share must be %zu bytes, not %zu", mlkem::kCiphertextSize,
                  serverShare.size());
  }
  auto k = mlkem::decapsulate(client.kem.decapsulationKey, serverShare);
  if (!k) return k.error().wrap("ML-KEM key exchange");
  PqHybridSecrets secrets;
  secrets.mlkem = std::move(*k);
  return secrets;
}

crypto::Sha256Digest pqTranscriptHash(PqGroup group, const crypto::Sha256Digest& th,
                                      std::span<const uint8_t> clientShare,
                                      std::span<const uint8_t> serverShare) {
  if (group == PqGroup::Hybrid) return pqHybridTranscriptHash(th, clientShare, serverShare);
  return crypto::sha256({asBytes(kPqOnlyLabel), th, clientShare, serverShare});
}

Result<SecretBytes> combinePq(PqGroup group, const PqHybridSecrets& secrets,
                              const crypto::Sha256Digest& thPq) {
  if (group == PqGroup::Hybrid) return combinePqHybrid(secrets, thPq);
  if (secrets.mlkem.size() != mlkem::kSharedSecretSize) {
    return Error("ML-KEM key exchange: the shared secret must be 32 bytes");
  }
  auto shared = crypto::hkdfSha256(secrets.mlkem, thPq, asBytes(kPqOnlySharedInfo), 32);
  if (!shared) return shared.error().wrap("ML-KEM key exchange");
  return shared;
}

}  // namespace murl::channel
