// The bridge between the open turn and the SmartTurn worker: at most one probe
// outstanding, its audio submitted, and the worker's score or error handed back
// to the turn. Transport thread only.
#pragma once

#include <cstdint>
#include <string>

#include "voice/detect/smart_turn.h"
#include "voice/turn/qwen_turn.h"

namespace quorin {

enum class AdmitOutcome : std::uint32_t { none = 0, outstanding = 1, no_audio = 2, busy = 3, submitted = 4 };

class SmartTurnHost {
 public:
  // Throws std::invalid_argument "Invalid SmartTurn model label".
  SmartTurnHost(QwenTurn& turn, SmartTurnWorker& worker, std::string model_label);

  AdmitOutcome admit(TurnLinks& links, bool want, std::uint64_t confirmations, double pause_ms, double now,
                     double reprobe_ms);
  // Takes a finished worker result, if any, and hands it to the turn.
  bool deliver(TurnCommitState& commit, const SmartScoreCallbacks& callbacks);
  // Cancels an outstanding probe; the host counts it until its emptied result is taken.
  void cancel_pending();

  SmartTurnWorker& worker() { return worker_; }
  const std::string& model_label() const { return label_; }
  double warm_at = 0;
  bool outstanding() const { return outstanding_; }

 private:
  bool matches_current() const;

  QwenTurn& turn_;
  SmartTurnWorker& worker_;
  std::string label_;
  std::uint64_t ticket_ = 0;
  SmartProbe probe_;
  bool outstanding_ = false;
  bool cancelled_ = false;
};

}  // namespace quorin
