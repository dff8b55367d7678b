/*
 * Wraps the runtime aggregate in the Core interface and builds it; the shorter load_core()
 * forwards to the longer one with the production transcriber.
 */
#include "app/core.h"

#include "app/runtime.h"

namespace quorin::app {
namespace {

// The shell's handle on the runtime aggregate; dropping it shuts the core down.
class RuntimeCore final : public Core {
 public:
  explicit RuntimeCore(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  std::string origin() const override { return runtime_->transport->origin(); }
  std::string voice_url() const override { return runtime_->transport->voice_url(); }

 private:
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace

std::unique_ptr<Core> load_core(const std::vector<std::string>& args, const StopRequest& stop) {
  return load_core(args, stop, production_transcriber);
}

std::unique_ptr<Core> load_core(const std::vector<std::string>& args, const StopRequest& stop,
                                const TranscriberMaker& make_transcriber) {
  // The stop is passed on by address, so it must outlive the load. If load_runtime() throws, the
  // exception reaches the caller and no core exists.
  return std::make_unique<RuntimeCore>(load_runtime(args, program_places(), make_transcriber, &stop));
}

}  // namespace quorin::app
