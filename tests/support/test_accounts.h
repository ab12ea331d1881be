// Throwaway local accounts for tests of a server that runs as root, and the
// PAM service such a server uses: made with the system's tools, removed
// when the object goes. Only for tests that run as root.
//
// One such object at a time on the machine: it holds a lock from its start
// to its end, since the account tools refuse to work side by side and the
// PAM file one test made must not vanish under another.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace murl::testsupport {

class TestAccounts {
 public:
  TestAccounts() {
    m_lock = ::open("/tmp/murl-account-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock >= 0 && ::flock(m_lock, LOCK_EX) != 0) {
      ::close(m_lock);
      m_lock = -1;
    }
  }
  ~TestAccounts() {
    for (const std::string& name : m_made) run("userdel -r " + name);
    if (m_madePam) std::filesystem::remove(kPamFile);
    if (m_groupConfSaved) {
      std::ofstream(kGroupConf, std::ios::trunc) << m_groupConf;
    }
    if (m_lock >= 0) ::close(m_lock);
  }
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;

  bool locked() const { return m_lock >= 0; }
  // Whether the PAM service is the one made here (no limits, no variables).
  bool madePamService() const { return m_madePam; }

  // A PAM service for murl-server with the system's account and session
  // rules, unless the system has one.
  bool ensurePamService() {
    if (std::filesystem::exists(kPamFile)) return true;
    std::ofstream pam(kPamFile);
    pam << "# murl-server under test\n@include common-account\n@include common-session\n";
    pam.close();
    m_madePam = pam.good();
    return m_madePam;
  }

  // A PAM service for murl-server with these lines, unless the system has
  // one of its own (then false: a test must not replace it).
  bool writePamService(const std::string& text) {
    if (!m_madePam && std::filesystem::exists(kPamFile)) return false;
    std::ofstream pam(kPamFile, std::ios::trunc);
    pam << text;
    pam.close();
    m_madePam = pam.good();
    return m_madePam;
  }

  // Adds a line to pam_group's rules; the file is put back as it was.
  bool addGroupRule(const std::string& line) {
    if (!m_groupConfSaved) {
      std::ifstream in(kGroupConf);
      m_groupConf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      m_groupConfSaved = true;
    }
    std::ofstream out(kGroupConf, std::ios::app);
    out << line << "\n";
    return out.good();
  }

  // "useradd -m <options> NAME", then a password field of "*". (useradd
  // leaves "!", no password set, with which these accounts log in as well;
  // addFresh keeps it.)
  bool add(const std::string& name, const std::string& options) {
    if (!addFresh(name, options)) return false;
    return run("usermod -p '*' " + name);
  }

  // "useradd -m <options> NAME" alone, as an administrator makes an account.
  bool addFresh(const std::string& name, const std::string& options) {
    if (!run("useradd -m " + options + " " + name)) return false;
    m_made.push_back(name);
    return true;
  }

  // A name unique to this process: "murlt" + tag + pid (at most 32 bytes).
  static std::string uniqueName(const std::string& tag) {
    return "murlt" + tag + std::to_string(::getpid());
  }

  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  static constexpr const char* kPamFile = "/etc/pam.d/murl-server";
  static constexpr const char* kGroupConf = "/etc/security/group.conf";
  int m_lock = -1;
  bool m_madePam = false;
  bool m_groupConfSaved = false;
  std::string m_groupConf;
  std::vector<std::string> m_made;
};

}  // namespace murl::testsupport
