// Custody of the master mnemonic across runs: the bootstrap file, recovery
// from the TPM or the share files, and the first-run setup.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "client/client.h"
#include "client/info_output.h"
#include "custody/bootstrap_file.h"
#include "custody/private_files.h"
#include "custody/shamir.h"
#include "custody/tpm.h"
#include "derive/credentials.h"
#include "derive/mnemonic.h"
#include "derive/wordlists.h"
#include "terminal/prompt.h"
#include "terminal/terminal_state.h"
#include "util/clock.h"
#include "util/text.h"

namespace murl::client {

namespace {

void say(const std::string& text) {
  std::FILE* out = infoOut();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The text typed at a manual-entry prompt, as nine fingerprint words joined
// by single blanks, or nothing when it is not a master mnemonic.
std::optional<SecretString> asMnemonic(std::string_view typed) {
  const auto fields = text::splitFields(typed);
  if (fields.size() != static_cast<size_t>(derive::kMasterWordCount)) return std::nullopt;
  const auto& list = derive::FingerprintWords();
  if (list.empty()) return std::nullopt;
  SecretString joined;
  for (std::string_view f : fields) {
    bool known = false;
    for (const auto& w : list) known |= (w == f);
    if (!known) return std::nullopt;
    if (!joined.empty()) joined += ' ';
    joined.append(f.data(), f.size());
  }
  return joined;
}

// Manual entry at a recovery prompt: either the master mnemonic itself or the
// master secret, which with its passphrase gives the mnemonic. Nothing typed
// here is written to disk; the record is not saved after a load.
Result<SecretString> mnemonicFromManualEntry(std::string_view prompt) {
  auto typed = terminal::readSecret(stdinFd, prompt);
  if (!typed) return typed.error().wrap("failed to read master secret");
  if (auto m = asMnemonic(typed->view())) return std::move(*m);

  if (typed->size() < derive::kMinSecretBytes) {
    return Error("master secret must be at least 8 characters");
  }
  auto passphrase =
      terminal::readSecret(stdinFd, "Enter passphrase (optional, press Enter to skip): ");
  if (!passphrase) return passphrase.error().wrap("failed to read passphrase");
  auto mnemonic = deriveMasterMnemonic(typed->view(), passphrase->view());
  if (!mnemonic) return mnemonic.error().wrap("failed to derive mnemonic");
  return std::move(*mnemonic);
}

// A file holding a secret that group or others may read or change: say so
// on standard error, as the other file-permission warning does, and carry
// on (ssh refuses such keys; refusing here would lock the user out of a
// secret only they can fix the mode of).
void warnIfOpenToOthers(const std::string& path, const char* holds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  std::fprintf(
      stderr,
      "%s ⚠️ Warning: Permissions %04o on %s are too open: it holds %s. Run: chmod 600 "
      "%s\n",
      localTimestamp().c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str(), holds,
      path.c_str());
  std::fflush(stderr);
}

// The shares carry no checksum: a rebuild from fewer shares than were
// needed at split time, or from a damaged share, gives wrong bytes without
// an error. Only nine fingerprint words in their canonical form count.
Status checkRebuiltMnemonic(std::string_view rebuilt) {
  const auto canonical = asMnemonic(rebuilt);
  if (!canonical || canonical->view() != rebuilt) {
    return Error("the rebuilt secret is not a master mnemonic (too few or damaged shares)");
  }
  return {};
}

// A later run rebuilds from the share directory when it holds this many.
constexpr int kSharesNeeded = 5;

// The configuration directory can hold the bootstrap file: created if need
// be, out of other users' reach, and a file can be made in it. Checked
// before anything is asked, so that a wrong -config-dir costs no typing and
// no derivation, and no secret is ever written where someone else could
// take or replace it.
Status checkConfigDirWritable(const std::string& dir) {
  if (auto st = custody::makePrivateDirs(dir); !st) return st;
  if (auto st = custody::checkPrivateDirectory(dir); !st) return st;
  std::string probe = custody::joinPath(dir, ".murl-write-check-XXXXXX");
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return custody::systemError("create a file in", dir, errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

std::string MURLClient::getBootstrapPath() const {
  return custody::joinPath(configDir,
                           format("client_%07lld_%03lld.json", static_cast<long long>(serverIndex),
                                  static_cast<long long>(userIndex)));
}

Result<custody::BootstrapData> MURLClient::loadBootstrap() {
  const std::string path = getBootstrapPath();
  auto loaded = custody::ReadBootstrapFile(path);
  if (!loaded) return loaded.error();
  custody::BootstrapData data = std::move(*loaded);
  if (!data.MasterMnemonic.empty()) warnIfOpenToOthers(path, "the master mnemonic");

  if (data.TPMEnabled && !data.TPMKeys.empty() && tpmAvailable) {
    say("🔐 Unsealing master mnemonic from TPM...\n");
    const custody::TPMKey* key = nullptr;
    for (const auto& k : data.TPMKeys) {
      if (k.KeyType == "master_mnemonic") {
        key = &k;
        break;
      }
    }
    if (key != nullptr && tpmDevice) {
      auto unsealed = custody::UnsealKey(*tpmDevice, custody::clientTPMConfig(), *key);
      if (!unsealed) return unsealed.error();
      data.MasterMnemonic.assign(reinterpret_cast<const char*>(unsealed->data()), unsealed->size());
      say("✅ Master mnemonic unsealed from TPM\n");
    }
  }

  if (data.MasterMnemonic.empty()) {
    say("🔍 Attempting to reconstruct master mnemonic from Shamir shares...\n");
    const custody::Manager manager = getShamirManager();
    const size_t found = manager.ShareFiles().size();
    // The first run may have chosen fewer shares than the default to be
    // needed, and that number is stored nowhere: fewer files are tried as
    // they are. Fewer shares than were needed give bytes that are no
    // mnemonic, which the check refuses; the count is then named below.
    std::optional<SecretString> fromFewer;
    if (!manager.Exists() && found >= 2 && found < static_cast<size_t>(kSharesNeeded)) {
      custody::Manager fewer = manager;
      fewer.WithThreshold(static_cast<int64_t>(found));
      if (auto combined = fewer.CombineString();
          combined && checkRebuiltMnemonic(combined->view())) {
        fromFewer = std::move(*combined);
      }
    }
    if (fromFewer) {
      for (const auto& share : manager.ShareFiles()) warnIfOpenToOthers(share, "a Shamir share");
      data.MasterMnemonic = std::move(*fromFewer);
      say("✅ Successfully reconstructed master mnemonic from Shamir shares\n");
    } else if (manager.Exists()) {
      for (const auto& share : manager.ShareFiles()) warnIfOpenToOthers(share, "a Shamir share");
      auto combined = manager.CombineString();
      if (combined) {
        if (auto st = checkRebuiltMnemonic(combined->view()); !st) combined = st.error();
      }
      if (combined) {
        data.MasterMnemonic = std::move(*combined);
        say("✅ Successfully reconstructed master mnemonic from Shamir shares\n");
      } else {
        say(format("⚠️  Failed to reconstruct from shares: %s\n",
                   combined.error().message().c_str()));
        if (!terminal::askYesNo(stdinFd,
                                "Would you like to enter master secret manually? (yes/no): ")) {
          return Error("failed to reconstruct master mnemonic from shares");
        }
        auto m = mnemonicFromManualEntry("Enter master secret: ");
        if (!m) return m.error();
        data.MasterMnemonic = std::move(*m);
      }
    } else {
      // Share files left behind, but too few: say how many, so that the user
      // knows what to copy back.
      if (found > 0) {
        say(format("⚠️  Only %zu Shamir share files found in %s; %d are needed (no TPM seal)\n",
                   found, manager.ShareDir().c_str(), kSharesNeeded));
      } else {
        say("⚠️  No Shamir shares found and no TPM seal\n");
      }
      auto m = mnemonicFromManualEntry("Enter master secret to continue: ");
      if (!m) return m.error();
      data.MasterMnemonic = std::move(*m);
    }
  }
  return data;
}

Status MURLClient::saveBootstrap(const custody::BootstrapData& data) {
  const std::string dir = configDir.empty() ? "." : configDir;
  if (auto st = custody::makePrivateDirs(dir); !st) {
    return st.error().wrap("failed to create config directory");
  }
  // Checked again at the write: the directory may have been made by now.
  if (auto st = custody::checkPrivateDirectory(dir); !st) {
    return st.error().wrap("config directory " + dir + " is not private");
  }
  const std::string path = getBootstrapPath();
  const SecretString text = custody::EncodeBootstrap(data);
  if (auto st = custody::writePrivateFileAtomic(path, text.bytes()); !st) return st;
  // The file was created 0600; an explicit chmod also narrows the mode when
  // the replacement kept wider permissions somewhere (it is only a warning).
  if (::chmod(path.c_str(), 0600) != 0) {
    const Error err = custody::systemError("chmod", path, errno);
    std::fprintf(stderr, "%s ⚠️ Warning: Failed to set 0600 permissions on %s: %s\n",
                 localTimestamp().c_str(), path.c_str(), err.message().c_str());
    std::fflush(stderr);
  }
  say(format("✅ Bootstrap data saved to %s\n", path.c_str()));
  return {};
}

Status MURLClient::recordFreshKeys(int version) {
  const std::string dir = configDir.empty() ? "." : configDir;
  if (auto st = custody::checkPrivateDirectory(dir); !st) {
    return st.error().wrap("failed to record forward-secret keys in bootstrap: config directory " +
                           dir + " is not private");
  }
  auto written = custody::RecordFreshKeys(getBootstrapPath(), version);
  if (!written) return written.error().wrap("failed to record forward-secret keys in bootstrap");
  bootstrapData.FreshKeys = version;
  return {};
}

Status MURLClient::setupBootstrap() {
  // 1. TPM detection; the TPM is opened only on request.
  if (!custody::DetectHardwareTPM().empty()) {
    tpmAvailable = true;
    say("✅ Hardware TPM 2.0 detected\n");
    if (config.ForceTPM) {
      auto device = custody::InitTPM(custody::clientTPMConfig());
      if (!device) {
        say(format("⚠️  Warning: Failed to initialize TPM: %s\n",
                   device.error().message().c_str()));
        tpmAvailable = false;
      } else if (!*device) {
        say("⚠️  Warning: Failed to initialize TPM: no TPM device\n");
        tpmAvailable = false;
      } else {
        tpmDevice = std::move(*device);
        say("✅ TPM initialized successfully\n");
      }
    }
  }

  // 2. An existing file; any failure leads to the first-run setup unshown.
  if (auto loaded = loadBootstrap(); loaded) {
    say(format("✅ Loaded existing bootstrap for index %07lld user %03lld\n",
               static_cast<long long>(serverIndex), static_cast<long long>(userIndex)));
    bootstrapData = std::move(*loaded);
    mnemonicFromCustody = true;
    // Given on the command line but not needed: saying so avoids the belief
    // that they were checked.
    if (!config.MasterSecret.empty() || !config.Passphrase.empty()) {
      say(format(
          "ℹ️  -secret and -passphrase are not used: the master mnemonic comes from %s\n",
          getBootstrapPath().c_str()));
    }
    if (!bootstrapData.MasterMnemonic.empty()) {
      mnemonic = bootstrapData.MasterMnemonic;
      masterSecret = bootstrapData.MasterMnemonic;
      mnemonicWords = derive::splitWords(mnemonic.view());
      say("📝 Using master mnemonic from bootstrap\n");
    }
    return {};
  }

  // 3. First-run setup.
  const std::string dir = configDir.empty() ? "." : configDir;
  if (auto st = checkConfigDirWritable(dir); !st) {
    return st.error().wrap("configuration directory " + dir + " cannot hold the bootstrap file");
  }
  say(format("\n🔐 First time setup for server %07lld user %03lld\n",
             static_cast<long long>(serverIndex), static_cast<long long>(userIndex)));
  SecretString secret = config.MasterSecret;
  if (secret.empty()) {
    auto typed = terminal::readSecret(stdinFd, "Enter master secret: ");
    if (!typed) return typed.error().wrap("failed to read master secret");
    secret = std::move(*typed);
  }
  if (secret.size() < derive::kMinSecretBytes) {
    return Error("master secret must be at least 8 characters");
  }
  SecretString phrase = config.Passphrase;
  if (phrase.empty()) {
    auto typed =
        terminal::readSecret(stdinFd, "Enter passphrase (optional, press Enter to skip): ");
    if (!typed) return typed.error().wrap("failed to read passphrase");
    phrase = std::move(*typed);
  }
  masterSecret = std::move(secret);
  passphrase = std::move(phrase);
  if (auto st = deriveMnemonic(); !st) return st.error().wrap("failed to derive mnemonic");

  custody::BootstrapData data;
  data.ServerIndex = serverIndex;
  data.UserIndex = userIndex;
  data.MasterMnemonic = mnemonic;
  data.CreatedAt = static_cast<int64_t>(std::time(nullptr));

  // Custody. A failed TPM seal only warns, and a user who then declines
  // sharing keeps the mnemonic in the record. A user who chose sharing has
  // said the mnemonic must not lie in the file: when the split fails it is
  // written only on an explicit yes, and otherwise no file is written at
  // all (the session still runs; the next run asks again).
  bool save = true;
  const auto share = [&] {
    auto sh = setupShamir(data);
    if (sh) return;
    say(format("⚠️  Shamir setup failed: %s\n", sh.error().message().c_str()));
    if (terminal::isTerminal(stdinFd) &&
        terminal::askYesNo(stdinFd,
                           "Keep the master mnemonic in the bootstrap file instead? (yes/no): ")) {
      return;
    }
    save = false;
    say("📝 Master mnemonic not saved; the next run asks again\n");
  };
  // Declined sharing leaves the mnemonic in the file: the user is told once.
  const auto inClear = [&] {
    say(
        format("⚠️  The master mnemonic is stored in clear in %s (mode 0600): whoever can read "
               "that file can derive every credential, as with the master secret\n",
               getBootstrapPath().c_str()));
  };
  if (config.ForceTPM && tpmAvailable && tpmDevice) {
    say("\n🔐 Force TPM mode - sealing master mnemonic to TPM...\n");
    if (auto st = setupTPM(data); !st) {
      say(format("⚠️  TPM seal failed: %s\n", st.error().message().c_str()));
      if (terminal::askYesNo(stdinFd,
                             "TPM seal failed. Use Shamir secret sharing instead? (yes/no): ")) {
        share();
      } else {
        inClear();
      }
    }
  } else if (terminal::askYesNo(stdinFd,
                                "\n🔐 Using Shamir secret sharing (default). Split master secret "
                                "into shares? (yes/no): ")) {
    share();
  } else {
    inClear();
  }

  if (save) {
    if (auto st = saveBootstrap(data); !st) return st.error().wrap("failed to save bootstrap");
  }
  bootstrapData = std::move(data);
  return {};
}

}  // namespace murl::client
