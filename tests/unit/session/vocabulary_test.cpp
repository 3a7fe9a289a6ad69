// The session's own words: which entries of a `start`'s list are used, the
// one error that names the rest, and how the list reaches both tracks and
// `started`.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "session/vocabulary.hpp"

namespace ostrel::test {
namespace {

// What one call of `read` makes of `given`. An exact repeat appears in neither `entries` nor
// `skipped`.
struct ReadCase {
  const char* name;
  std::vector<std::string> given;
  std::vector<std::string> entries;
  std::vector<std::string> skipped;
};

TEST(VocabularyRead, KeepsUsableEntriesOnceAndSetsTheRestAside) {
  const std::string longest(48, 'a');
  // 48 user-perceived characters, each two code points: still an entry.
  std::string combined;
  // Each round adds `e` and the combining acute accent, three bytes in UTF-8. The result is 144
  // bytes and 96 code points long, so a limit counted in either would refuse it.
  for (int i = 0; i < 48; ++i) combined += "e\xCC\x81";
  // One letter anywhere is enough, as in `k8s`, and repeats are matched with case, so `ngozi`
  // stays beside `Ngozi`.
  const ReadCase cases[] = {
      {"words and phrases", {"Ngozi", "Zorvane", "Ingrid Halvorsen"}, {"Ngozi", "Zorvane", "Ingrid Halvorsen"}, {}},
      {"empty", {""}, {}, {""}},
      {"no letter", {"42", " ", "--", "3.14"}, {}, {"42", " ", "--", "3.14"}},
      {"letters of any script", {"Łukasz", "Дмитрий", "張偉", "k8s"}, {"Łukasz", "Дмитрий", "張偉", "k8s"}, {}},
      {"48 characters", {longest, combined}, {longest, combined}, {}},
      {"49 characters", {longest + "b"}, {}, {longest + "b"}},
      {"repeated exactly", {"Ngozi", "Ngozi", "ngozi"}, {"Ngozi", "ngozi"}, {}},
      {"order kept", {"b", "", "a"}, {"b", "a"}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = VocabularyList::read(c.given);
    EXPECT_EQ(list.entries, c.entries);
    EXPECT_EQ(list.skipped, c.skipped);
    EXPECT_EQ(list.beyondLimit, 0u);
  }
}

TEST(VocabularyRead, UsesTheFirstThousandEntries) {
  std::vector<std::string> given;
  // `word0` to `word1002` are 1003 different entries, three more than the limit.
  for (int i = 0; i < 1003; ++i) given.push_back("word" + std::to_string(i));
  // If the repeat took up a place, the last entry used would be `word998`.
  given.insert(given.begin() + 10, "word3");  // a repeat counts for nothing
  // An unusable entry is named in `skipped` even after the limit is reached, and does not add to
  // `beyondLimit`.
  given.push_back("");
  const auto list = VocabularyList::read(given);
  ASSERT_EQ(list.entries.size(), VocabularyList::kMostEntries);
  EXPECT_EQ(list.entries.front(), "word0");
  EXPECT_EQ(list.entries.back(), "word999");
  EXPECT_EQ(list.beyondLimit, 3u);
  EXPECT_EQ(list.skipped, std::vector<std::string>{""});
}

TEST(VocabularyRead, TheErrorNamesEachSkippedEntryByItsBeginning) {
  VocabularyList none = VocabularyList::read({"Ngozi"});
  // An empty message means there is nothing to report.
  EXPECT_EQ(none.skippedMessage(), "");

  // Short entries are quoted whole, while the long one is cut and closed with an ellipsis, which
  // keeps the message readable whatever was sent.
  const auto list = VocabularyList::read({"", "Ngozi", "42", std::string(60, 'x')});
  EXPECT_EQ(list.skippedMessage(),
            "vocabulary entries not used (empty, without a letter or longer than 48 characters): "
            "\"\", \"42\", \"xxxxxxxxxxxxxxxxxxxx\xE2\x80\xA6\"");

  VocabularyList over;
  // Set by hand to test this part of the message alone, without any skipped entries.
  over.beyondLimit = 2;
  EXPECT_EQ(over.skippedMessage(), "2 vocabulary entries beyond the first 1000 not used");
}

// The transcribers the session made (probes left out), in creation order.
std::vector<std::vector<std::string>> vocabularies(const World& world) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : world.speech->transcribers())
    if (!t.probe) out.push_back(t.options.vocabulary);
  return out;
}

// One `start` command and its traces: the list each track receives, the count in `started` and the
// error, if any.
struct StartCase {
  const char* name;
  std::string vocabulary;  // the JSON text of "vocabulary"; empty: not given
  std::vector<std::string> used;
  std::optional<std::size_t> count;  // "vocabulary" in `started`
  std::optional<std::string> error;
};

TEST(SessionVocabulary, ReachesBothTracksAndIsCountedInStarted) {
  // An empty list is still a list and is counted as 0, whereas a missing one or one of another
  // type leaves the key out. In the mixed list, 7 and null are passed over silently, and the error
  // names just the unusable strings.
  const StartCase cases[] = {
      {"not given", "", {}, std::nullopt, std::nullopt},
      {"of another type", R"("Ngozi")", {}, std::nullopt, std::nullopt},
      {"empty list", "[]", {}, 0u, std::nullopt},
      {"entries, with ones that cannot be used and ones that are not strings",
       R"(["Ngozi", 7, "", "Ingrid Halvorsen", null, "2024", "Ngozi"])",
       {"Ngozi", "Ingrid Halvorsen"},
       2u,
       "vocabulary entries not used (empty, without a letter or longer than 48 characters): \"\", \"2024\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::string line = R"({"cmd":"start","locale":"en_US","pid":501)";
    // Spliced in as raw JSON, so that a row can also give a value that is not a list. The object
    // stays open until the closing brace is added on sending.
    if (!c.vocabulary.empty()) line += R"(,"vocabulary":)" + c.vocabulary;
    rig.send(line + "}");
    ASSERT_TRUE(rig.wire.waitForEvents("started"));
    rig.send(R"({"cmd":"stop"})");
    ASSERT_TRUE(rig.wire.waitForEvents("stopped"));

    // Both tracks, the microphone's and the app's.
    EXPECT_EQ(vocabularies(*rig.world), (std::vector<std::vector<std::string>>{c.used, c.used}));
    std::vector<Json> errors;
    Json started;
    for (const auto& e : rig.events()) {
      if (e["ev"] == "error") errors.push_back(e);
      if (e["ev"] == "started") started = e;
    }
    if (c.count) {
      EXPECT_EQ(started["vocabulary"], *c.count);
    } else {
      EXPECT_FALSE(started.contains("vocabulary")) << started;
    }
    if (c.error) {
      ASSERT_EQ(errors.size(), 1u);
      // The equality covers the whole event, so it must carry no `code`.
      EXPECT_EQ(errors[0], (Json{{"ev", "error"}, {"where", "speech"}, {"message", *c.error}}));
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// A list is the session's alone: the next start without one gives the
// recogniser none.
TEST(SessionVocabulary, TheNextSessionDoesNotInheritIt) {
  Rig rig;
  rig.send(R"({"cmd":"start","locale":"en_US","pid":501,"vocabulary":["Zorvane"]})");
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  // Sent without a stop in between: the new start ends the running session itself, which accounts
  // for one of the two `stopped` events awaited below.
  rig.send(R"({"cmd":"start","locale":"en_US","pid":501})");
  ASSERT_TRUE(rig.wire.waitForEvents("started", 2));
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped", 2));
  const std::vector<std::string> zorvane{"Zorvane"}, none;
  // Each session adds two transcribers, one per track, so the first pair belongs to the first
  // session and the second pair to the next.
  EXPECT_EQ(vocabularies(*rig.world), (std::vector<std::vector<std::string>>{zorvane, zorvane, none, none}));
}

}  // namespace
}  // namespace ostrel::test
