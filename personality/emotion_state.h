// The companion's appraisal of what it lived through: experience lines are
// noted as things happen, a request is built once the jar has settled, and the
// model's answer becomes at most three bounded feeling changes and one trust
// change that the lines give a reason for. The owner talks to the brain; this
// state only sees the request it built and the reply text that came back.
#pragma once

#include "personality/emotion_list.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct ExperienceLine {
  std::u16string key;   // the caller's identity for the line (event, turn)
  std::u16string text;  // at most kExperienceTextLimit code units
};

struct AppraisalRequest {
  std::u16string id;  // "<prefix>:emotion:<n>"
  std::u16string text;
  std::uint64_t generation = 0;  // note_count when built
  std::vector<std::u16string> keys;
  bool care_event = false;
  bool slap_event = false;
  bool social_only = false;
};

struct AppraisalResult {
  // "applied", "unchanged", "skipped", "failed", "timeout", or empty when
  // there is nothing to report.
  std::u16string outcome;
  std::optional<EmotionList> deltas;  // only with "applied"
  double total_ms = 0;
  std::uint64_t tokens = 0;
};

inline constexpr std::size_t kExperienceTextLimit = 220;
inline constexpr std::size_t kExperienceLineLimit = 4;
inline constexpr std::size_t kAppraisalTargetLimit = 3;

struct EmotionState {
  EmotionState(double request_interval_ms, double settle_ms, std::u16string id_prefix)
      : request_interval_ms(request_interval_ms), settle_ms(settle_ms), id_prefix(std::move(id_prefix)) {}

  double request_interval_ms;
  double settle_ms;
  std::u16string id_prefix;
  std::vector<ExperienceLine> lines;  // oldest first
  std::uint64_t note_count = 0;       // the generation of `lines`
  std::uint64_t request_count = 0;
  double last_note_at = 0;
  double last_request_at = -1e300;
  bool in_flight = false;

  // True when the lines changed. An empty text or a time that is not finite changes nothing.
  bool note_experience(std::u16string_view key, std::u16string_view text, double now);
  // Nothing while there are no lines, a request is out, the owner is busy,
  // the jar has not settled or the interval has not passed, or `current` is empty.
  std::optional<AppraisalRequest> appraisal_request(bool busy, const EmotionList& current, std::u16string_view world,
                                                    double now);
  // Never throws: any reply gives an outcome (or an empty one for a stale request).
  AppraisalResult apply_appraisal(const AppraisalRequest& request, bool failed, std::u16string_view reply,
                                  const EmotionList& current, std::uint64_t tokens, double total_ms, bool busy);
  AppraisalResult appraisal_timeout(const AppraisalRequest& request);

 private:
  void drop_lines(const std::vector<std::u16string>& keys);
};

// {"name":value,...} in list order; a value that is not finite is null.
std::u16string emotions_json_text(const EmotionList& list);

}  // namespace quorin
