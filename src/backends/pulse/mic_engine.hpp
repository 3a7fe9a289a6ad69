// The microphone: an input engine over a record stream on the server's
// default source (a capture device; a monitor of the speakers is no
// microphone).
//
// The stream's read callback, on the main-loop thread, only copies samples
// into a preallocated ring and wakes the engine's delivery thread, which cuts
// the ring into buffers of the tap's size and calls the tap block. Observers
// of configuration changes run on the shared worker pool when the default
// source changes, disappears or changes format, when the stream ends, or when
// the server goes away.
//
// Threads: control calls may come from any thread (one at a time is typical,
// but a configuration handler may race a stop; a mutex serialises them). They
// must not come from the tap block.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/ring.hpp"
#include "platform/input_engine.hpp"
#include "backends/pulse/connection.hpp"

namespace ostrel::platform::pulse {

class MicEngine final : public InputEngine, public Connection::Client {
 public:
  explicit MicEngine(Connection& conn) : conn_(conn) {}
  ~MicEngine() override;

  AudioFormat inputFormat() override;
  void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  void removeTap() override;
  void prepare() override {}
  Failure start() override;
  void stop() override;
  ObserverToken addConfigurationObserver(ConfigurationHandler handler) override;
  void removeConfigurationObserver(ObserverToken token) override;
  // The server's mute of the source the stream records (of the default
  // microphone before a stream is open), as its subscription last told.
  bool inputMuted() override;

  void sweep() override;

 private:
  // Control state, under control_ and the connection's lock.
  Failure openStream(Connection& conn, const AudioFormat& format, const SourceRec& source);
  void closeStream();
  void seen(const SourceRec* source);
  void notifyObservers();
  static std::string signature(const SourceRec* source);
  static AudioFormat nativeFormat(const SourceRec& source);

  // Delivery, under m_.
  void startDelivery();
  void stopDelivery();
  void deliveryLoop();
  void write(const float* samples, std::size_t count);
  void readInto(PCMBuffer& buffer, std::uint32_t frames);
  void resetRing(const AudioFormat& format, std::uint32_t frames);

  bool readPending(struct pa_stream* s);
  static void onRead(struct pa_stream* s, std::size_t bytes, void* self);
  static void onState(struct pa_stream* s, void* self);

  std::mutex control_;
  AudioFormat tapFormat_;
  std::uint32_t tapFrames_ = 4096;

  // Under the connection's lock.
  StreamHandle stream_;
  bool streamDead_ = false;
  AudioFormat streamFormat_;
  std::string streamSource_;
  bool attached_ = false;
  bool baseline_ = false;
  std::string lastSeen_;

  std::mutex m_;
  std::condition_variable cv_;
  Ring<float> ring_;  // interleaved samples
  std::int64_t ringEnd_ = 0;  // capture time just after the ring's newest frame
  AudioFormat format_;
  std::uint32_t frames_ = 4096;
  bool quit_ = false;
  std::thread delivery_;

  std::mutex blockMutex_;
  TapBlock block_;

  std::mutex observersMutex_;
  std::map<ObserverToken, ConfigurationHandler> observers_;
  ObserverToken nextToken_ = 1;
  Connection& conn_;
};

}  // namespace ostrel::platform::pulse
