#include "platform/resampling_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ostrel::platform {

namespace {

std::int64_t nanos(double frames, double rate) { return std::llround(frames * 1e9 / rate); }

}  // namespace

BufferRef ResamplingStage::convert(const PCMBuffer& input) {
  const std::int64_t length = nanos(input.frameLength(), input.format().sampleRate);
  return convert(input, input.captureTime() != 0 ? input.captureTime() + length : end_ + length);
}

BufferRef ResamplingStage::convert(const PCMBuffer& input, std::int64_t inputEnd) {
  const AudioFormat& from = input.format();
  if (!converter_ || !(converter_->inputFormat() == from)) {
    // A failed creation leaves no converter, so the next input tries again.
    converter_ = makeConverter(from, target_);
    inSeconds_ = 0;
    outFrames_ = 0;
    flushed_ = 0;
  }
  if (!converter_) return nullptr;
  const double frames = std::trunc(double(input.frameLength()) * target_.sampleRate / from.sampleRate);
  // Beyond an unsigned 32-bit frame count no buffer can be made.
  if (!(frames >= 0 && frames <= double(UINT32_MAX - slack_))) return nullptr;
  BufferRef out = PCMBuffer::make(target_, static_cast<std::uint32_t>(frames) + slack_);
  if (!out || converter_->convert(input, *out)) return nullptr;
  inSeconds_ += input.frameLength() / from.sampleRate;
  outFrames_ += out->frameLength();
  if (out->frameLength() == 0) return nullptr;
  const std::int64_t held = std::llround(inSeconds_ * 1e9) - nanos(double(outFrames_), target_.sampleRate);
  end_ = inputEnd - std::max<std::int64_t>(held, 0);
  out->setCaptureTime(end_ - nanos(out->frameLength(), target_.sampleRate));
  return out;
}

BufferRef ResamplingStage::flush() {
  if (!converter_ || flushed_ >= kFlushPieces) return nullptr;
  // The filter holds back a few milliseconds: a tenth of a second of room
  // takes it in one piece.
  const double room = std::ceil(target_.sampleRate / 10) + 16;
  BufferRef tail = PCMBuffer::make(target_, static_cast<std::uint32_t>(room));
  if (!tail || converter_->flush(*tail) || tail->frameLength() == 0) {
    flushed_ = kFlushPieces;
    return nullptr;
  }
  ++flushed_;
  tail->setCaptureTime(end_);
  end_ += nanos(tail->frameLength(), target_.sampleRate);
  return tail;
}

}  // namespace ostrel::platform
