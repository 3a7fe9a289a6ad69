// The model file reader on files the test writes: what it reads back, and
// the damaged files it must refuse with a reason.
#include "backends/whisper/model_file.hpp"

#include <gtest/gtest.h>

#include "backends/whisper/model_writer.hpp"

namespace ostrel::backends::whisper {
namespace {

using testing::ModelWriter;

// The well-formed file the tests start from, with both float widths, a two-byte and a one-byte
// scalar, and an alias. The half-precision values are exact in that format, 65504 being its
// largest finite value, so they can be compared for equality after reading.
ModelWriter sample() {
  ModelWriter w;
  // An odd-length name puts the next payloads at odd offsets.
  w.addFloats("decoder/embeddings/weight", {3, 2}, {1.0f, -2.0f, 0.5f, 65504.0f, -0.0f, 3.25f});
  w.addFloats("encoder/layer_norm/gamma", {2}, {0.125f, 7.0f}, false);
  w.addInt16("encoder/num_heads", 6);
  w.add("decoder/pre_norm", {}, 1, {1});
  w.alias("decoder/projection/weight", "decoder/embeddings/weight");
  return w;
}

TEST(ModelFile, ReadsVariablesTheirShapesTypesAndAliases) {
  auto dir = testing::scratchDirectory("read");
  ModelWriter::write(dir / "model.bin", sample().bytes());
  auto file = ModelFile::read(dir / "model.bin");
  EXPECT_EQ(file.specName(), "WhisperSpec");
  // The writer puts a fixed 3 after the spec name.
  EXPECT_EQ(file.specRevision(), 3u);

  const auto& embedding = file.at("decoder/embeddings/weight");
  EXPECT_EQ(embedding.shape, (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(embedding.type, DataType::Float16);
  std::vector<std::uint16_t> half(6);
  // Copied out rather than cast, as the payload may start at an odd address; 12 is six values of
  // two bytes.
  std::memcpy(half.data(), embedding.bytes.data(), 12);
  std::vector<float> values(6);
  halfToFloat(half.data(), values.data(), 6);
  EXPECT_EQ(values, (std::vector<float>{1.0f, -2.0f, 0.5f, 65504.0f, -0.0f, 3.25f}));

  EXPECT_EQ(file.at("encoder/layer_norm/gamma").type, DataType::Float32);
  EXPECT_EQ(file.at("encoder/num_heads").scalar(), 6.0);
  EXPECT_EQ(file.at("decoder/pre_norm").scalar(), 1.0);
  // The alias is the same array, not a copy.
  EXPECT_EQ(file.find("decoder/projection/weight"), &embedding);
  // A missing name gives null from find() and an exception from at().
  EXPECT_EQ(file.find("decoder/missing"), nullptr);
  EXPECT_THROW(file.at("decoder/missing"), ModelError);
  std::filesystem::remove_all(dir);
}

// Counts and lengths are written ahead of what they count, so a cut leaves something announced but
// absent; even dropping the last byte loses the final alias's closing zero. An exception of
// another type escapes the catch and fails the test.
TEST(ModelFile, RefusesEveryTruncationWithAReason) {
  auto dir = testing::scratchDirectory("truncated");
  auto whole = sample().bytes();
  // Every cut: inside the header, a name, a shape, a payload, the aliases.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    ModelWriter::write(dir / "model.bin", whole.substr(0, length));
    try {
      ModelFile::read(dir / "model.bin");
      ADD_FAILURE() << "a file cut to " << length << " of " << whole.size() << " bytes was read";
    } catch (const ModelError& error) {
      // The reason has to name the file, not only the damage.
      EXPECT_NE(std::string(error.what()).find("model.bin"), std::string::npos) << error.what();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ModelFile, RefusesInconsistentFiles) {
  auto dir = testing::scratchDirectory("inconsistent");
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  auto sizeMismatch = [] {
    ModelWriter w;
    w.add("a", {2, 2}, 4, std::vector<std::uint8_t>(6));  // 2x2 half floats need 8 bytes
    return w.bytes();
  };
  // 2^48 elements of four bytes, a count that does not fit in 32 bits, against a payload of 4
  // bytes.
  auto hugeShape = [] {
    ModelWriter w;
    w.add("a", {0x10000, 0x10000, 0x10000}, 0, std::vector<std::uint8_t>(4));
    return w.bytes();
  };
  auto badType = [] {
    ModelWriter w;
    w.add("a", {1}, 9, std::vector<std::uint8_t>(1));
    return w.bytes();
  };
  auto danglingAlias = [] {
    ModelWriter w;
    w.addInt16("a", 1);
    w.alias("b", "c");
    return w.bytes();
  };
  // The writer does not compare names, so the clash reaches the reader.
  auto twice = [] {
    ModelWriter w;
    w.addInt16("a", 1);
    w.addInt16("a", 2);
    return w.bytes();
  };
  // Each case carries a phrase that the reason must contain, so a file refused for an unrelated
  // cause still fails the test.
  const Case cases[] = {
      {"a payload size that disagrees with the shape", sizeMismatch(), "bytes where its shape"},
      {"a shape too large for the file", hugeShape(), "bytes where its shape"},
      {"an unknown element type", badType(), "unknown type"},
      {"an alias of nothing", danglingAlias(), "missing variable"},
      {"a variable stored twice", twice(), "stored twice"},
      {"bytes after the aliases", sample().bytes() + "x", "follow the aliases"},
      {"an unsupported version", ModelWriter("WhisperSpec", 2).bytes(), "version 2"},
  };
  for (const auto& c : cases) {
    ModelWriter::write(dir / "model.bin", c.bytes);
    try {
      ModelFile::read(dir / "model.bin");
      ADD_FAILURE() << c.what << ": read";
    } catch (const ModelError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
    }
  }
  // An absent file gives the same exception type as a damaged one.
  EXPECT_THROW(ModelFile::read(dir / "absent.bin"), ModelError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::backends::whisper
