// The companion's core as the shell holds it: the runtime aggregate behind one owner. Its
// destruction is the orderly shutdown of the core (threads joined, model files released).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
class QwenTranscriber;
}

namespace quorin::app {

class StopRequest;

// Builds the speech recognizer from its model folder. The program loads it at the
// production widths; test programs pass the widths of their tiny fixture models.
using TranscriberMaker = std::function<std::unique_ptr<QwenTranscriber>(const std::string& folder)>;

class Core {
 public:
  virtual ~Core() = default;
  // The loopback origin, "http://127.0.0.1:" and the port.
  virtual std::string origin() const = 0;
  // The jar page's voice socket URL with its token.
  virtual std::string voice_url() const = 0;
};

// Assembles the core from the argument list (the program path and three or eight paths) on
// the calling thread; may take many seconds. Throws a std::exception that explains a failure,
// and StartUpStopped when `stop` is asked for before it is done (it looks between its steps).
std::unique_ptr<Core> load_core(const std::vector<std::string>& args, const StopRequest& stop);
std::unique_ptr<Core> load_core(const std::vector<std::string>& args, const StopRequest& stop,
                                const TranscriberMaker& make_transcriber);

using CoreLoader = std::function<std::unique_ptr<Core>(const std::vector<std::string>&, const StopRequest&)>;

}  // namespace quorin::app
