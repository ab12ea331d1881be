// Fixed texts mixed into every derivation. They are part of the credential
// scheme: the client, the knock server and the shell server must carry the
// same bytes, or nothing derived from them matches. Never change a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murl::derive {

// Master mnemonic (salt text, contexts and HKDF infos).
inline constexpr std::string_view kSaltLabel = "ORB37-MNEMONIC-SALT-LABEL";
inline constexpr std::string_view kBaseIdentityContext = "ORB37-BASE-IDENTITY";
inline constexpr std::string_view kSaltDerivationInfo = "ORB37-SALT-DERIVATION";
inline constexpr std::string_view kWordDerivationInfo = "ORB37-WORD-DERIVATION";

static_assert(kSaltLabel.size() == 25);
static_assert(kBaseIdentityContext.size() == 19);
static_assert(kSaltDerivationInfo.size() == 21);
static_assert(kWordDerivationInfo.size() == 21);
static_assert(kSaltDerivationInfo != kWordDerivationInfo);

// Prefixes of the per-run credential salts.
inline constexpr std::string_view kKnockSaltPrefix = "murl-knock-s:";
inline constexpr std::string_view kKnockSaltUser = ":user:";
inline constexpr std::string_view kPepperSaltPrefix = "murl-pepper-s:";
inline constexpr std::string_view kPepperSuffixPrefix = "murl-pepper-x:";
inline constexpr std::string_view kSessionSaltPrefix = "murl-session:";

static_assert(kKnockSaltPrefix.size() == 13);
static_assert(kKnockSaltUser.size() == 6);
static_assert(kPepperSaltPrefix.size() == 14);
static_assert(kPepperSuffixPrefix.size() == 14);
static_assert(kSessionSaltPrefix.size() == 13);

// "murl-knock-s:0001000:user:001"
std::string knockSaltText(int64_t serverIndex, int64_t userIndex);
// "murl-pepper-s:0001000"
std::string pepperSaltText(int64_t serverIndex);
// "murl-pepper-x:1000"
std::string pepperSuffixText(int64_t serverIndex);
// "murl-session:0001000-001"
std::string sessionSaltText(int64_t serverIndex, int64_t userIndex);

}  // namespace murl::derive
