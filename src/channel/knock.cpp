#include "channel/knock.h"

#include <thread>

#include "util/text.h"

namespace murl::channel {
namespace {

void print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// A failed write is not reported on its own: a broken connection shows up
// when the reply is read, which judges the whole exchange.
void sendLine(Conn& conn, std::string line) {
  line += '\n';
  (void)conn.writeAll(asBytes(line));
}

}  // namespace

Result<std::string> readKnockReply(Conn& conn) {
  LineReader reader(conn);
  auto line = reader.readLine();
  if (!line) return line.error();
  return std::string(text::trimSpace(*line));
}

Status performKnock(const KnockRequest& req, std::FILE* out) {
  print(out, "[1/3] Performing port knock on " + req.address + "...\n");
  auto dialed = Conn::dial(req.address, req.connectTimeout);
  if (!dialed) return dialed.error().wrap("failed to connect for port knock");
  std::unique_ptr<Conn> conn = std::move(*dialed);

  conn->setWriteDeadline(std::chrono::steady_clock::now() + req.ioTimeout);
  print(out, "\n📤 Sending knock sequence:\n");
  print(out, "   USER:" + req.username + "\n");
  sendLine(*conn, "USER:" + req.username);
  const std::string index = std::to_string(req.userIndex);
  print(out, "   USER-INDEX:" + index + "\n");
  sendLine(*conn, "USER-INDEX:" + index);
  print(out, "   SHELL:" + req.shellType + "\n");
  sendLine(*conn, "SHELL:" + req.shellType);
  print(out, "   Using HMAC-SHA256 with derived pepper\n");
  for (const std::string& hash : req.hashes) sendLine(*conn, hash);
  print(out, "   Total hashes sent: " + std::to_string(req.hashes.size()) + "\n");
  // The knock server reads up to end of stream: the half-close ends the message.
  (void)conn->shutdownWrite();

  conn->setReadDeadline(std::chrono::steady_clock::now() + req.ioTimeout);
  auto reply = readKnockReply(*conn);
  if (!reply) return reply.error().wrap("failed to read knock response");
  print(out, "📥 Server response: " + text::quote(*reply) + "\n");
  // The reply comes from a peer nobody has authenticated yet.
  if (!knockAccepted(*reply)) return Error("knock failed: " + text::escapeUnprintable(*reply));
  print(out, "✅ Knock successful. Connecting to SSH port...\n");
  std::this_thread::sleep_for(req.settleDelay);
  return {};
}

}  // namespace murl::channel
