// The process catalogue and application names against a real sound server.
#include <unistd.h>

#include "fixture.hpp"
#include "backends/pulse/connection.hpp"

namespace ostrel::test {
namespace {

using platform::kNoErr;

class PulseCatalogue : public PulseTest {};

// Three child processes differ only in what they do with audio: one plays, one records the default
// source, one records a monitor. Each is looked up by its pid, so the order of the list doesn't
// matter.
TEST_F(PulseCatalogue, ListsAFakeMeetingAppAndRecordersWithTheirFlags) {
  auto zoom = playApp("Zoom Meeting", "us.zoom.xos", media("tone.wav"));
  // parecord from the microphone records; from a monitor it does not.
  Child browser({"parecord", "--client-name=Firefox", "--file-format=wav", "/dev/null"},
                {{"PULSE_PROP", "application.id=org.mozilla.firefox"}});
  Child monitorReader({"parecord", "--device=speakers.monitor", "--file-format=wav", "/dev/null"},
                      {{"PULSE_PROP", "application.id=org.example.visualiser"}});
  // Waits for the flags and not just for the entries, since a process may be listed before its
  // stream runs. The monitor reader is awaited by presence alone, because both of its flags are
  // expected to stay false.
  ASSERT_TRUE(eventually([&] {
    auto z = listed(zoom->pid()), b = listed(browser.pid()), m = listed(monitorReader.pid());
    return z && z->output && b && b->mic && m;
  }));

  const Listed z = *listed(zoom->pid());
  EXPECT_NE(z.id, 0u);
  EXPECT_EQ(z.bundle, "us.zoom.xos");
  EXPECT_FALSE(z.mic);
  EXPECT_EQ(platform.apps->localizedName(zoom->pid()), "Zoom Meeting");
  EXPECT_EQ(platform.apps->firstLocalizedName("us.zoom.xos"), "Zoom Meeting");
  EXPECT_EQ(platform.apps->shortCommandName(zoom->pid()), "paplay");

  const Listed b = *listed(browser.pid());
  EXPECT_EQ(b.bundle, "org.mozilla.firefox");
  EXPECT_TRUE(b.mic);
  EXPECT_FALSE(b.output);
  EXPECT_EQ(platform.apps->localizedName(browser.pid()), "Firefox");

  const Listed m = *listed(monitorReader.pid());
  EXPECT_FALSE(m.mic) << "reading the speakers' monitor is not using the microphone";
  EXPECT_FALSE(m.output);

  // This process is listed too, under the connection's own identity.
  const auto self = listed(static_cast<std::int32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->bundle, platform::kDomain);
  EXPECT_FALSE(self->mic);
  EXPECT_FALSE(self->output);

  // 0x7ffffff0 is 2147483632, far above the largest pid Linux hands out (4194304), so no running
  // process can match it.
  EXPECT_FALSE(platform.apps->localizedName(0x7ffffff0));
  EXPECT_FALSE(platform.apps->firstLocalizedName("com.example.nobody"));
}

TEST_F(PulseCatalogue, ObjectIdsAreStableWhileTheProcessLivesAndNeverReused) {
  auto first = playApp("Zoom", "us.zoom.xos", media("tone.wav"));
  ASSERT_TRUE(eventually([&] { return listed(first->pid()).has_value(); }));
  const platform::ObjectID id = listed(first->pid())->id;
  EXPECT_EQ(listed(first->pid())->id, id);

  // Kept before the kill, because the wait below still needs the number once the process is gone.
  const std::int32_t gone = first->pid();
  first->kill();
  ASSERT_TRUE(eventually([&] { return !listed(gone); }));
  std::int32_t pid = 0;
  EXPECT_NE(platform.audio->processPID(id, pid), kNoErr) << "a gone process is no object";

  // Same name and bundle as the first, so an id derived from the identity rather than the process
  // would repeat here and fail the last check.
  auto second = playApp("Zoom", "us.zoom.xos", media("tone.wav"));
  ASSERT_TRUE(eventually([&] { return listed(second->pid()).has_value(); }));
  EXPECT_NE(listed(second->pid())->id, id);
}

TEST_F(PulseCatalogue, ListTwoStepNeverWritesPastTheCallersBuffer) {
  auto a = playApp("A", "org.example.a", media("tone.wav"));
  auto b = playApp("B", "org.example.b", media("tone.wav"));
  ASSERT_TRUE(eventually([&] { return listed(a->pid()) && listed(b->pid()); }));
  std::uint32_t size = 0;
  ASSERT_EQ(platform.audio->processObjectListSize(size), kNoErr);
  // Sizes are in bytes, 4 to an id, so three processes need at least 12. More is accepted, as
  // other clients may be listed.
  ASSERT_GE(size, 3 * 4u);  // a, b and this process
  // Every slot starts with a marker value, so an untouched slot can be told from a written one.
  std::vector<platform::ObjectID> ids(size / 4 + 1, 0xdeadbeef);
  // Room for one id goes in and the bytes written come out. With 4, only ids[0] may change, though
  // the list holds three or more.
  std::uint32_t small = 4;
  ASSERT_EQ(platform.audio->processObjectList(small, ids.data()), kNoErr);
  EXPECT_EQ(small, 4u);
  EXPECT_NE(ids[0], 0xdeadbeef);
  EXPECT_EQ(ids[1], 0xdeadbeef);
}

TEST_F(PulseCatalogue, PausedStreamsAreNotRunningOutput) {
  Player player("org.example.player");
  ASSERT_TRUE(player.ok());
  const auto self = static_cast<std::int32_t>(getpid());
  const int h = player.play(440, 0.1f);
  ASSERT_GE(h, 0);
  // Output must be seen running first, or the check after the cork could pass on a stream that had
  // not started yet.
  ASSERT_TRUE(eventually([&] { auto s = listed(self); return s && s->output; }));
  player.cork(h, true);
  EXPECT_TRUE(eventually([&] { auto s = listed(self); return s && !s->output; }));
  player.cork(h, false);
  EXPECT_TRUE(eventually([&] { auto s = listed(self); return s && s->output; }));
}

}  // namespace
}  // namespace ostrel::test
