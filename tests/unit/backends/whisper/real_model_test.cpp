// The engine with the real tiny.en model, where it is installed: one short
// recorded sentence decoded to its words, by one decoder and by two at once
// on two threads, and the model's tokenizer against ids known from its
// vocabulary; each in both folder formats (the model hub's checkpoint and
// the converted file) and the two decoding alike. Folders beside the
// installed one: the reference run's converted copy, and any named in
// OSTREL_TEST_TINY_EN (colon-separated). Skipped, saying why, where a
// format's folder is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "backends/whisper/decoder.hpp"

namespace ostrel::backends::whisper {
namespace {

const char* kModelDirectory = "/usr/share/ostrel-ear/models/whisper-tiny.en";

// The file that tells each folder format.
enum class Format { Checkpoint, Converted };
const char* weightsFile(Format format) { return format == Format::Checkpoint ? "model.safetensors" : "model.bin"; }
const char* formatName(Format format) { return format == Format::Checkpoint ? "Checkpoint" : "Converted"; }
void PrintTo(Format format, std::ostream* out) { *out << formatName(format); }

// The first tiny.en folder of that format: the installed one, the one
// converted for the benchmark's reference run (scripts/models --reference),
// then those named in OSTREL_TEST_TINY_EN; empty when there is none.
std::filesystem::path tinyDirectory(Format format) {
  std::vector<std::string> candidates{kModelDirectory};
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache || home)
    candidates.push_back((cache ? std::string(cache) : std::string(home) + "/.cache") +
                         "/ostrel-ear/reference-models/whisper-tiny.en");
  if (const char* more = std::getenv("OSTREL_TEST_TINY_EN")) {
    std::stringstream list(more);
    for (std::string dir; std::getline(list, dir, ':');) candidates.push_back(dir);
  }
  for (const auto& dir : candidates) {
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / weightsFile(format))) return dir;
  }
  return {};
}

// The fixture: flite's slt voice saying the sentence, 16 kHz mono 16-bit.
std::vector<float> sentence() {
  std::ifstream in(std::string(OSTREL_TEST_SOURCE_DIR) + "/backends/whisper/fixtures/slides.wav", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto at = bytes.find("data");
  EXPECT_NE(at, std::string::npos);
  std::vector<float> out;
  for (std::size_t i = at + 8; i + 1 < bytes.size(); i += 2) {
    std::int16_t sample;
    std::memcpy(&sample, bytes.data() + i, 2);
    out.push_back(sample / 32768.0f);
  }
  return out;
}

std::string lettersOnly(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalpha(c) || c == ' ') out.push_back(static_cast<char>(std::tolower(c)));
  }
  auto first = out.find_first_not_of(' ');
  return first == std::string::npos ? "" : out.substr(first);
}

class RealModel : public ::testing::TestWithParam<Format> {
 protected:
  std::filesystem::path directory_ = tinyDirectory(GetParam());
};

#define REQUIRE_MODEL(model)                                                                           \
  if (directory_.empty())                                                                              \
    GTEST_SKIP() << "no tiny.en folder holds " << weightsFile(GetParam()) << " (" << kModelDirectory \
                 << " or OSTREL_TEST_TINY_EN; scripts/setup installs it)";                            \
  auto model = Model::shared(directory_)

TEST_P(RealModel, DecodesARecordedSentence) {
  REQUIRE_MODEL(model);
  Decoder decoder(model);
  auto result = decoder.transcribe(sentence());
  EXPECT_EQ(lettersOnly(result.text), "could you share the slides with the regional breakdown") << result.text;
  EXPECT_EQ(model->tokenizer().decode(result.tokens), result.text);
  EXPECT_EQ(result.encoderPositions, 1500);
  EXPECT_EQ(result.temperature, 0.0f);
  EXPECT_LT(result.noSpeechProb, 0.1f);
  EXPECT_GT(result.avgLogProb, -0.5f);
  EXPECT_GT(result.compressionRatio, 0.5f);
  EXPECT_LT(result.compressionRatio, 2.4f);
}

TEST_P(RealModel, TwoDecodersOnTwoThreadsAgreeWithOne) {
  REQUIRE_MODEL(model);
  TranscribeOptions tight;
  tight.windowMargin = 32;  // a short window keeps this quick under the sanitizers
  auto audio = sentence();
  Decoder alone(model);
  auto expected = alone.transcribe(audio, tight);
  EXPECT_EQ(expected.encoderPositions, (static_cast<int>(audio.size()) / 160 + 1) / 2 + 32);
  Decoder first(model), second(model);
  Transcript a, b;
  std::thread other([&] { b = second.transcribe(audio, tight); });
  a = first.transcribe(audio, tight);
  other.join();
  EXPECT_EQ(a.tokens, expected.tokens);
  EXPECT_EQ(b.tokens, expected.tokens);
  // One copy of the weights serves the process.
  EXPECT_EQ(Model::shared(directory_), model);
}

TEST_P(RealModel, BeamSearchAndAPromptKeepTheSentence) {
  REQUIRE_MODEL(model);
  auto audio = sentence();
  Decoder decoder(model);
  TranscribeOptions beam;
  beam.windowMargin = 32;
  beam.beamSize = 5;
  auto result = decoder.transcribe(audio, beam);
  EXPECT_EQ(lettersOnly(result.text), "could you share the slides with the regional breakdown") << result.text;
  TranscribeOptions prompted;
  prompted.windowMargin = 32;
  prompted.prompt = "Regional breakdown of the slides.";
  result = decoder.transcribe(audio, prompted);
  EXPECT_EQ(lettersOnly(result.text), "could you share the slides with the regional breakdown") << result.text;
  beam.beamSize = 6;
  EXPECT_THROW(decoder.transcribe(audio, beam), std::invalid_argument);
}

TEST(CompressionRatio, SeparatesRepetitionFromSpeech) {
  std::string loop;
  for (int i = 0; i < 12; ++i) loop += "I'm going to go to the store. ";
  EXPECT_GT(compressionRatio(loop), 2.4f);
  EXPECT_LT(compressionRatio("Could you share the slides with the regional breakdown?"), 2.4f);
  EXPECT_EQ(compressionRatio(""), 0.0f);
}

TEST_P(RealModel, TokenizerAndSpecialTokensMatchTheVocabulary) {
  REQUIRE_MODEL(model);
  const auto& t = model->tokenizer();
  // Ids of the byte-level vocabulary every English model shares.
  EXPECT_EQ(t.encode(" Hello world"), (std::vector<int>{18435, 995}));
  EXPECT_EQ(t.encode(" "), (std::vector<int>{220}));
  for (std::string text : {" Grüße aus Köln, 3 × 4 = 12 — ça va?", " 日本語のテキスト", " it's  done\n"}) {
    EXPECT_EQ(t.decode(t.encode(text)), text);
  }
  const auto& s = model->specials();
  EXPECT_EQ(s.endOfText, 50256);
  EXPECT_EQ(s.startOfTranscript, 50257);
  EXPECT_EQ(s.noSpeech, 50361);
  EXPECT_EQ(s.noTimestamps, 50362);
  EXPECT_FALSE(model->multilingual());
  std::size_t start = 0;
  Decoder decoder(model);
  TranscribeOptions withPrompt;
  withPrompt.prompt = "  Ostrel meeting notes ";
  auto prompt = decoder.prompt(withPrompt, start);
  auto words = t.encode(" Ostrel meeting notes");
  std::vector<int> expected{50360};
  expected.insert(expected.end(), words.begin(), words.end());
  expected.push_back(50257);
  expected.push_back(50362);
  EXPECT_EQ(prompt, expected);
  EXPECT_EQ(start, words.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, RealModel, ::testing::Values(Format::Checkpoint, Format::Converted),
                         [](const auto& test) { return formatName(test.param); });

// The converted file is the checkpoint's weights rounded to half precision:
// loaded in half precision, both folders are the same network and decode the
// sentence to the same tokens.
TEST(RealModelFormats, CheckpointAndConvertedFileDecodeAlike) {
  auto checkpoint = tinyDirectory(Format::Checkpoint), converted = tinyDirectory(Format::Converted);
  if (checkpoint.empty() || converted.empty())
    GTEST_SKIP() << "needs a tiny.en folder of each format (" << kModelDirectory << " or OSTREL_TEST_TINY_EN)";
  auto audio = sentence();
  auto fromCheckpoint = Model::shared(checkpoint), fromConverted = Model::shared(converted);
  EXPECT_EQ(fromCheckpoint->suppressed(), fromConverted->suppressed());
  EXPECT_EQ(fromCheckpoint->multilingual(), fromConverted->multilingual());
  EXPECT_EQ(fromCheckpoint->specials().noTimestamps, fromConverted->specials().noTimestamps);
  EXPECT_EQ(fromCheckpoint->weightBytes(), fromConverted->weightBytes());
  auto a = Decoder(fromCheckpoint).transcribe(audio), b = Decoder(fromConverted).transcribe(audio);
  EXPECT_EQ(a.tokens, b.tokens);
  EXPECT_EQ(a.text, b.text);
  EXPECT_NEAR(a.avgLogProb, b.avgLogProb, 0.01);
  EXPECT_NEAR(a.noSpeechProb, b.noSpeechProb, 0.01);
}

}  // namespace
}  // namespace ostrel::backends::whisper
