// Containers for secrets: every buffer they ever owned is wiped before it is
// released (on destruction, on reallocation, and when moved-from storage is
// freed), so keys and mnemonics do not linger in freed heap memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murl {

// Wipes memory in a way the optimiser may not remove.
void secureWipe(void* p, size_t n);

// Best effort: keeps the pages of [p, p+n) out of swap. Refusals (a low
// RLIMIT_MEMLOCK, no privilege) are ignored; the memory then stays usable,
// only swappable. Unlocking works on whole pages, so it may unlock a page
// another live secret shares; the lock is a hardening, not a guarantee.
void lockMemory(const void* p, size_t n) noexcept;
void unlockMemory(const void* p, size_t n) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(size_t n) {
    T* p = static_cast<T*>(::operator new(n * sizeof(T)));
    lockMemory(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    unlockMemory(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A string for secrets. Short strings live inside the object (no heap), so
// the destructor wipes the inline buffer as well.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  SecretString() = default;
  SecretString(std::string_view s) : Base(s.data(), s.size()) {}  // NOLINT
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : Base(std::move(static_cast<Base&>(o))) { o.wipe(); }
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& o) noexcept {
    wipe();
    Base::operator=(std::move(static_cast<Base&>(o)));
    o.wipe();
    return *this;
  }
  ~SecretString() { wipe(); }

  // Wipes the content and leaves the string empty.
  void wipe() noexcept {
    secureWipe(data(), capacity());
    clear();
  }
  std::string_view view() const { return {data(), size()}; }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(data()), size()};
  }
};

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Constant-time equality for secret data.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace murl
