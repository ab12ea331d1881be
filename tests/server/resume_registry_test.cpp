// Claims on resumable sessions: a claim that the session's task does not
// take can be taken back, so that it never stands in the way of the next.
#include "resume_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace murl::server {
namespace {

struct Listed {
  Listed() {
    ticket.id.fill(0x21);
    ticket.secret.assign(channel::kResumeSecretSize, 0x5a);
    th.fill(0x07);
    proof = channel::resumeProof(ticket.secret, th);
  }
  channel::ResumeTicket ticket;
  crypto::Sha256Digest th{};
  crypto::Sha256Digest proof{};
};

TEST(ResumeRegistry, ClaimNotTakenIsWithdrawnAndTheNextOneGoesThrough) {
  Listed listed;
  ResumeRegistry registry;
  ResumableSession session(3, listed.ticket);
  registry.add(session);

  ResumeHandover first;
  ASSERT_TRUE(registry.claim(listed.ticket.id, 3, listed.proof, listed.th, first));
  // Nobody takes it: the wait ends at its deadline.
  EXPECT_FALSE(first.waitDone(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  ResumeHandover second;
  const Status blocked = registry.claim(listed.ticket.id, 3, listed.proof, listed.th, second);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("another resume"), std::string::npos);

  EXPECT_TRUE(registry.withdraw(listed.ticket.id, first));
  EXPECT_FALSE(registry.withdraw(listed.ticket.id, first));
  ASSERT_TRUE(registry.claim(listed.ticket.id, 3, listed.proof, listed.th, second));
  EXPECT_EQ(session.takeClaim(), &second);
  registry.remove(session);
}

TEST(ResumeRegistry, ClaimTakenIsNotWithdrawnAndItsWaitEndsWithTheSession) {
  Listed listed;
  ResumeRegistry registry;
  ResumableSession session(3, listed.ticket);
  registry.add(session);

  ResumeHandover handover;
  ASSERT_TRUE(registry.claim(listed.ticket.id, 3, listed.proof, listed.th, handover));
  ResumeHandover* taken = session.waitClaim(std::chrono::steady_clock::now());
  ASSERT_EQ(taken, &handover);
  EXPECT_FALSE(registry.withdraw(listed.ticket.id, handover));

  std::thread task([taken] { taken->finish(); });
  EXPECT_TRUE(handover.waitDone());
  task.join();
  registry.remove(session);
}

TEST(ResumeRegistry, ClaimOnASessionThatLeftIsNotWithdrawn) {
  Listed listed;
  ResumeRegistry registry;
  ResumableSession session(3, listed.ticket);
  registry.add(session);
  ResumeHandover handover;
  ASSERT_TRUE(registry.claim(listed.ticket.id, 3, listed.proof, listed.th, handover));
  registry.remove(session);
  // The session's task takes it as it ends, and finishes it.
  EXPECT_FALSE(registry.withdraw(listed.ticket.id, handover));
  EXPECT_EQ(session.takeClaim(), &handover);
}

}  // namespace
}  // namespace murl::server
