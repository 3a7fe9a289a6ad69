// A session's own words: their keys and pronunciations in the model's phone
// set, and a decoder that recognises them for one analysis only, leaving the
// shared model and the decoders handed to later sessions as they were.
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "backends/flite/flite_pronouncer.hpp"
#include "backends/sphinx/sphinx_speech.hpp"
#include "backends/sphinx/vocabulary.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

using test::join;
using test::silence;

const char* const kModel = "/usr/share/pocketsphinx/model";

// The phones the acoustic model has: those its dictionary uses.
std::set<std::string> modelPhones() {
  std::ifstream in(std::string(kModel) + "/en-us/cmudict-en-us.dict");
  std::set<std::string> phones;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, phone;
    fields >> word;
    while (fields >> phone) phones.insert(phone);
  }
  return phones;
}

TEST(VocabularyWords, EntriesSplitIntoWordsWithDictionaryKeys) {
  struct Case {
    const char* entry;
    std::vector<std::string> written;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"Ingrid Halvorsen", {"Ingrid", "Halvorsen"}, {"ingrid", "halvorsen"}},
      {"Zoë", {"Zoë"}, {"zoe"}},
      {"Zoe\xCC\x88 Søren Łukasz", {"Zoe\xCC\x88", "Søren", "Łukasz"}, {"zoe", "soren", "lukasz"}},
      {"O'Brien", {"O'Brien"}, {"o'brien"}},
      {"Wi-Fi 6E, k8s", {"Wi", "Fi"}, {"wi", "fi"}},  // single letters left out
      {"rock 'n' roll'", {"rock", "roll"}, {"rock", "roll"}},
      {"Дмитрий", {"Дмитрий"}, {""}},  // no spelling in the model's letters
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto written = writtenWords(c.entry);
    EXPECT_EQ(written, c.written);
    std::vector<std::string> keys;
    for (const auto& w : written) keys.push_back(dictionaryKey(w));
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(VocabularyWords, HypothesesComeOutAsTheEntriesWroteThem) {
  const auto v = Vocabulary::make({"Zoë", "Ingrid Halvorsen", "zoe", "Дмитрий"}, nullptr, -4.0);
  ASSERT_EQ(v->words().size(), 3u);  // "zoe" once, the Cyrillic word not at all
  EXPECT_EQ(v->written("ask zoe and ingrid halvorsen about zoetrope"),
            "ask Zoë and Ingrid Halvorsen about zoetrope");
  EXPECT_EQ(v->written(""), "");
  EXPECT_EQ(v->languageModel(),
            "\\data\\\nngram 1=3\n\n\\1-grams:\n-4.0000 zoe\n-4.0000 ingrid\n-4.0000 halvorsen\n\n\\end\\\n");
}

// The lexicon's pronunciation for words it has, its letter-to-sound rules
// for the rest; always in the recogniser's phones.
TEST(FlitePronouncer, GivesPronunciationsInTheModelsPhones) {
  auto pronouncer = flite::makePronouncer();
  const std::set<std::string> phones = modelPhones();
  ASSERT_GT(phones.size(), 30u);
  struct Case {
    const char* word;
    const char* first;  // nullptr: any non-empty pronunciation
  };
  const Case cases[] = {
      {"halvorsen", "HH AE L V AO R S AH N"},
      {"budget", "B AH JH AH T"},
      {"zorvane", nullptr},
      {"ngozi", nullptr},
      {"kubernetes", nullptr},
      {"o'brien", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto prons = pronouncer->pronounce(c.word);
    ASSERT_FALSE(prons.empty());
    if (c.first) {
      EXPECT_EQ(prons.front(), c.first);
    }
    for (const auto& p : prons) {
      std::istringstream in(p);
      std::string phone;
      int count = 0;
      while (in >> phone) {
        EXPECT_TRUE(phones.contains(phone)) << phone << " in " << p;
        ++count;
      }
      EXPECT_GE(count, 2) << p;
    }
  }
  EXPECT_TRUE(pronouncer->pronounce("").empty());
}

class VocabularyDecoding : public ::testing::Test {
 protected:
  std::shared_ptr<SphinxSpeech> speech() {
    ModelStoreConfig c;
    c.systemRoots = {kModel};
    c.userRoot = dir_.path() / "models";
    c.catalogue = dir_.path() / "none.json";
    EngineSettings settings;
    settings.pronouncer = flite::makePronouncer();
    return std::make_shared<SphinxSpeech>(std::make_shared<ModelStore>(c), settings);
  }

  // One live analysis of `audio`: its final texts, joined.
  static std::string transcribe(SphinxSpeech& s, const std::vector<float>& audio,
                                std::vector<std::string> vocabulary = {}) {
    TranscriberOptions options{true, true, true};
    options.vocabulary = std::move(vocabulary);
    auto t = s.makeTranscriber("en_US", options);
    auto analyzer = s.makeAnalyzer({t});
    test::feed(*analyzer, audio);
    std::string out;
    for (const auto& r : test::finals(test::drain(*t))) out += r.text + "\n";
    return out;
  }

  test::TempDir dir_;
};

TEST_F(VocabularyDecoding, WordsAreRecognisedOnlyInTheSessionThatGaveThem) {
  const auto sentence = join({silence(0.5),
                              test::synthesise("Yesterday Zorvane and Ingrid Halvorsen reviewed the budget.", "slt"),
                              silence(1.2)});
  const std::vector<std::string> names{"Zorvane", "Halvorsen"};
  auto s = speech();
  const std::string before = transcribe(*s, sentence);
  for (const auto& name : names) EXPECT_EQ(before.find(name), std::string::npos) << before;

  const std::string with = transcribe(*s, sentence, {"Zorvane", "Ingrid Halvorsen"});
  for (const auto& name : names) EXPECT_NE(with.find(name), std::string::npos) << with;

  // The next session, on the same loaded model and its kept decoders,
  // hears exactly what the first one did.
  const std::string after = transcribe(*s, sentence);
  EXPECT_EQ(after, before);
  EXPECT_EQ(s->models().loadedModels(), 1u);
}

// Two analyses at once, as a session's two tracks run: each with its own
// decoder that knows the words.
TEST_F(VocabularyDecoding, BothTracksKnowTheWords) {
  const char* const text = "Ingrid Halvorsen will present the Kubernetes migration.";
  const auto first = join({silence(0.4), test::synthesise(text, "awb"), silence(1.2)});
  const auto second = join({silence(0.6), test::synthesise(text, "slt"), silence(1.2)});
  auto s = speech();
  std::string a, b;
  const std::vector<std::string> vocabulary{"Ingrid Halvorsen", "Kubernetes"};
  std::thread other([&] { a = transcribe(*s, first, vocabulary); });
  b = transcribe(*s, second, vocabulary);
  other.join();
  for (const auto* word : {"Ingrid", "Kubernetes"}) {
    EXPECT_NE(a.find(word), std::string::npos) << a;
    EXPECT_NE(b.find(word), std::string::npos) << b;
  }
}

}  // namespace
}  // namespace ostrel::platform::sphinx
