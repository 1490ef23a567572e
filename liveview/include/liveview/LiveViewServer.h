// Live-view frames served over loopback HTTP.
//
// A camera-agnostic server: its owner hands it JPEG frames as they come from
// the camera, and viewers on this machine fetch them:
//
//   GET /<token>/live.mjpg   multipart/x-mixed-replace, one JPEG per part
//   GET /<token>/frame.jpg   the newest frame (waits for the first one, then 503)
//   GET /<token>/            a minimal viewer page showing the stream
//
// Anything else is 404, other methods 405. It listens on 127.0.0.1 only, on a
// port the system picks, under a random path token of 128 bits. Frames pass
// through as the bytes they were handed, shared between viewers and never
// decoded. A slow viewer gets the newest frame when it is ready for one, never
// a backlog. Every member is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace liveview {

struct ServerOptions {
  int maxStreams = 8;           // open live.mjpg streams at once; one more is answered 503
  int idleDropMs = 10000;       // a viewer that takes no bytes for this long is dropped
  int firstFrameWaitMs = 1000;  // frame.jpg waits this long for a first frame, then 503
  int demandLingerMs = 3000;    // a frame.jpg request keeps frames wanted for this long
};

class Server {
 public:
  // Latency of each frame from publish() to its last byte written to a
  // stream, and what the server holds for its viewers.
  struct Stats {
    std::vector<double> latencyMs;   // one sample per frame per stream, oldest dropped past 4096
    std::size_t bufferedBytes = 0;   // bytes held for viewers beyond the newest frame itself
    std::uint64_t framesPublished = 0;
    std::uint64_t framesSent = 0;    // whole frames written to streams, all streams together
    std::uint64_t framesSkipped = 0; // frames a stream never got because a newer one replaced them
    int openStreams = 0;
  };

  // Binds 127.0.0.1 on a port the system picks and starts serving. On
  // failure returns nullptr and says why in *error (when given).
  static std::unique_ptr<Server> start(const ServerOptions& options, std::string* error = nullptr);

  // Ends every stream cleanly and stops serving; joins the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string streamUrl() const;  // http://127.0.0.1:<port>/<token>/live.mjpg
  std::string frameUrl() const;   // http://127.0.0.1:<port>/<token>/frame.jpg
  std::string pageUrl() const;    // http://127.0.0.1:<port>/<token>/
  int port() const;

  // The newest frame, as the camera's JPEG bytes; it replaces the one before.
  void publish(std::string jpeg);
  // Forgets the newest frame: frame.jpg waits again, streams keep their
  // connection and get the next frame published.
  void clearFrame();

  // True while frames are worth pulling from the camera: a stream is open,
  // or a frame.jpg request came in the last demandLingerMs.
  bool wanted() const;
  // Called (on a server thread) whenever demand starts: a stream opens or a
  // frame.jpg request comes while nothing wanted frames. Lets a
  // single-threaded owner wake its loop at once. Keep it short; it must not
  // call back into the server's destructor.
  void setDemandListener(std::function<void()> listener);

  int openStreams() const;
  Stats stats() const;
  void resetStats();  // clears the latency samples and counters

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace liveview
