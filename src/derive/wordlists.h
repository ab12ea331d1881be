// The three built-in word lists (first names, last names, fingerprint
// words) and their checksum manifest. Every credential is a choice of words
// by position, so the lists are verified against the manifest before use.
//
// The lists of the process are loaded once before main: any program that
// links this module gets the start-up load, which prints a warning and leaves
// the lists empty when verification fails (derivations then refuse to run).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace murl::derive {

struct ListChecksum {
  std::string File;
  std::string Algorithm;
  std::string Checksum;
  int64_t Count = 0;
};

struct Checksums {
  ListChecksum Firstname;
  ListChecksum Lastname;
  ListChecksum Fingerprint;
};

// The manifest (JSON) and the bytes of the three lists; the texts must
// outlive every store made over them.
struct WordlistSources {
  std::string_view manifest;
  std::string_view firstname;
  std::string_view lastname;
  std::string_view fingerprint;
};

// The texts compiled into the program.
WordlistSources builtinWordlistSources();

// Parses the manifest. Fails with "failed to parse checksums: ...".
Result<Checksums> parseChecksums(std::string_view json);

// Verifies one list (SHA3-512 digest, word count, no duplicates) and
// returns its words in list order.
Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view text,
                                               const ListChecksum& entry);

// A set of word lists with its manifest. The process has one, over the
// built-in texts (BuiltinWordlists()); tests make their own over damaged texts.
class WordlistStore {
 public:
  explicit WordlistStore(WordlistSources sources) : m_sources(sources) {}
  WordlistStore(const WordlistStore&) = delete;
  WordlistStore& operator=(const WordlistStore&) = delete;

  // Parses the manifest, verifies the lists in the order first names, last
  // names, fingerprint words, and stores all three only if all pass.
  Status loadAndVerifyAll();
  // Verifies again without touching the stored lists.
  Status VerifyWordlists();
  // loadAndVerifyAll, reporting a failure as a warning line on `out`.
  void startupLoad(std::FILE* out);

  // Read without a lock: written only by the start-up load, before any
  // other task exists.
  const std::vector<std::string>& firstNames() const { return m_firstNames; }
  const std::vector<std::string>& lastNames() const { return m_lastNames; }
  const std::vector<std::string>& fingerprintWords() const { return m_fingerprint; }

  Checksums checksums() const;

 private:
  Status verifyInto(std::vector<std::string>* first, std::vector<std::string>* last,
                    std::vector<std::string>* fingerprint);

  const WordlistSources m_sources;
  mutable std::mutex m_mutex;
  Checksums m_checksums;
  std::vector<std::string> m_firstNames;
  std::vector<std::string> m_lastNames;
  std::vector<std::string> m_fingerprint;
};

// The process's lists over the built-in texts. The first call performs the
// start-up load. A program that wants it before main (the client entry)
// calls ensureStartupLoad() from its own static initialiser; the server's
// per-connection processes, which never use the lists, do not pay for it.
WordlistStore& BuiltinWordlists();
void ensureStartupLoad();

// Verification on demand of the built-in lists (the stored lists stay as
// the start-up load left them).
Status VerifyWordlists();

const std::vector<std::string>& FirstNames();
const std::vector<std::string>& LastNames();
const std::vector<std::string>& FingerprintWords();

}  // namespace murl::derive
