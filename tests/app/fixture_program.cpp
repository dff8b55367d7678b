// The program over tiny fixture models: the real entry, shell and core, with the speech
// recognizer built at the widths of the fixture folder it is given. When
// QUORIN_TEST_VOICE_URL names a file, the jar page's socket URL goes there once the core
// runs, so a test can open the page socket as the jar window would.
#include <fstream>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/entry.h"
#include "app/runtime.h"
#include "app/stop_request.h"
#include "tests/asr/asr_fixture.h"

namespace {

std::unique_ptr<quorin::app::Core> load_fixture_core(const std::vector<std::string>& args,
                                                     const quorin::app::StopRequest& stop) {
  auto core = quorin::app::load_core(args, stop, [](const std::string& folder) {
    return quorin::app::transcriber_with_dims(
        folder, quorin::QwenModelDims{quorin::testing::tiny_encoder_dims(), quorin::testing::tiny_decoder_dims()});
  });
  if (const char* path = std::getenv("QUORIN_TEST_VOICE_URL")) {
    const std::string partial = std::string(path) + ".partial";
    std::ofstream(partial) << core->voice_url();
    std::rename(partial.c_str(), path);
  }
  return core;
}

}  // namespace

int main(int argc, char** argv) { return quorin::app::program_main(argc, argv, load_fixture_core); }
