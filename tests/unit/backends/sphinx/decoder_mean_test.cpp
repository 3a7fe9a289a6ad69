// The decoder's live cepstral mean (its running estimate of the channel,
// which normalises every frame): what the first utterance does to it, and
// an utterance forgotten.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "backends/sphinx/decoder.hpp"
#include "backends/sphinx/model_layout.hpp"
#include "backends/sphinx/shared_model.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

using test::join;
using test::silence;

// A faint voice over mains hum: how the residual of a cancelled echo, or a
// quiet line, sounds to the recogniser.
std::vector<float> faint() {
  auto audio = join({silence(0.3), test::synthesise(test::kBudget, "kal16"), silence(0.5)});
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.05f * audio[i] + 0.2f * float(std::sin(2 * std::numbers::pi * 120.0 * double(i) / test::kRate));
  return audio;
}

void hear(Decoder& decoder, const std::vector<float>& audio) {
  std::vector<std::int16_t> pcm(audio.size());
  for (std::size_t i = 0; i < audio.size(); ++i) pcm[i] = std::int16_t(std::lround(audio[i] * 32767.0f));
  ASSERT_TRUE(decoder.process(pcm.data(), pcm.size()));
  ASSERT_TRUE(decoder.endUtterance());
}

class DecoderMean : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto files = locateModel("/usr/share/pocketsphinx/model/en-us", "en-us");
    ASSERT_TRUE(files);
    auto model = SharedModel::load(*files, DecoderOptions::fast());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SharedModel>>(model));
    model_ = std::get<std::shared_ptr<SharedModel>>(model);
    auto decoder = model_->takeDecoder();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Decoder>>(decoder));
    decoder_ = std::move(std::get<std::unique_ptr<Decoder>>(decoder));
  }

  std::shared_ptr<SharedModel> model_;
  std::unique_ptr<Decoder> decoder_;
};

// The library lets the first utterance set the mean alone: a faint one took
// c0 from about 41 to 33, and the next sentence came out garbled. Weighted
// against the model's own mean, the first utterance moves it only part of
// the way to its own mean (which hearing it over and over reaches).
TEST_F(DecoderMean, TheFirstUtteranceMovesTheMeanOnlyPartWay) {
  const std::vector<float> loaded = decoder_->cepstralMean();
  ASSERT_FALSE(loaded.empty());
  const std::vector<float> audio = faint();
  hear(*decoder_, audio);
  const float first = decoder_->cepstralMean().at(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(decoder_->startUtterance());
    hear(*decoder_, audio);
  }
  const float own = decoder_->cepstralMean().at(0);
  ASSERT_GT(std::abs(own - loaded[0]), 3.0f) << "the faint line's own c0 is the model's";
  const float share = (first - loaded[0]) / (own - loaded[0]);
  EXPECT_GT(share, 0.1f) << "c0 " << loaded[0] << " -> " << first << ", its own " << own;
  EXPECT_LT(share, 0.7f) << "c0 " << loaded[0] << " -> " << first << ", its own " << own;
}

// Forgotten, an utterance leaves the mean exactly as it found it, and a
// restart brings back the loaded mean whatever came before.
TEST_F(DecoderMean, AForgottenUtteranceLeavesTheMeanAsItWas) {
  const std::vector<float> loaded = decoder_->cepstralMean();
  const auto sentence = join({silence(0.3), test::synthesise(test::kSchedule, "awb"), silence(0.5)});
  hear(*decoder_, sentence);
  const std::vector<float> learnt = decoder_->cepstralMean();
  ASSERT_NE(learnt, loaded);
  ASSERT_TRUE(decoder_->startUtterance());
  hear(*decoder_, faint());
  ASSERT_NE(decoder_->cepstralMean(), learnt);
  decoder_->forgetUtterance();
  EXPECT_EQ(decoder_->cepstralMean(), learnt);
  // And the next utterance learns from there.
  ASSERT_TRUE(decoder_->startUtterance());
  hear(*decoder_, sentence);
  EXPECT_NE(decoder_->cepstralMean(), learnt);
  ASSERT_TRUE(decoder_->restart());
  EXPECT_EQ(decoder_->cepstralMean(), loaded);
}

}  // namespace
}  // namespace ostrel::platform::sphinx
