// The first step of a personality review: when one is due, what it shows the
// model, the prompt, and the checks on the model's proposal.
#include "personality/personality_review.h"

#include "personality/block_text.h"
#include "personality/proposal.h"

#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {

using personality::cut_units;
using personality::member;
using personality::truthy;

namespace {

// A review shows the model at most this many records.
constexpr std::size_t kSelectionSize = 12;
// Keeps a run of games from crowding other kinds out of the selection.
constexpr std::size_t kGameItemLimit = 2;
constexpr std::size_t kMinimumSelection = 6;
constexpr std::size_t kMinimumKinds = 2;
// With this many shared activities, a selection of a single kind is still enough for a review.
constexpr std::size_t kSharedActivityCount = 6;
// A reply nested deeper than this is refused before anything copies it
// recursively; no proposal needs more than a few levels.
constexpr int kReplyDepthLimit = 512;

// Matches a code fence either at the start, with an optional json tag, or at the very end,
// together with the white space around it. Fences in the middle of the text are left alone.
const TextRule& fence_rule() {
#define QUORIN_JS_SPACE u"[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]"
  static const TextRule rule(u"^" QUORIN_JS_SPACE u"*```(?:json)?" QUORIN_JS_SPACE u"*|" QUORIN_JS_SPACE
                             u"*```" QUORIN_JS_SPACE u"*\\z",
                             false, false);
#undef QUORIN_JS_SPACE
  return rule;
}

// Removes one match per call, so stripping both an opening and a closing fence takes two calls.
void erase_fence(std::u16string& text) {
  const TextMatch match = fence_rule().match(text, 0);
  if (match.matched) text.erase(match.start(), match.end() - match.start());
}

// Rejections leave apply_review as a runtime_error carrying this message.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool is_shared_activity(std::u16string_view kind) { return kind == u"conversation" || kind == u"meal" || kind == u"play"; }

// Identity of a trait change for the duplicate test; names are compared trimmed,
// the way the proposal's normalisation reads them.
std::u16string trait_key(const OrderedJson& entry, std::size_t position) {
  // Entries that are not objects share a key with entries lacking a trait, so two of them count as
  // duplicates. The prefixes keep types apart: the string "1" gives s:1 and the number gives n:1.
  if (!entry.is_object()) return u"u";
  const OrderedJson* trait = member(entry, "trait");
  if (trait == nullptr) return u"u";
  if (trait->is_string()) return u"s:" + std::u16string(trim_utf16(utf8_to_utf16(trait->get_ref<const std::string&>())));
  if (trait->is_number()) return u"n:" + number_to_utf16(json_number(trait));
  if (trait->is_boolean()) return trait->get<bool>() ? u"b1" : u"b0";
  if (trait->is_null()) return u"null";
  // Objects and arrays are keyed by position, so two of them are never taken for duplicates.
  return u"o" + number_to_utf16(static_cast<double>(position));
}

std::u16string string_or_empty(const OrderedJson* value) {
  return value != nullptr && value->is_string() ? utf8_to_utf16(value->get_ref<const std::string&>()) : std::u16string();
}

}  // namespace

// Also cleans the text of new experience records, so a change here alters stored evidence as well
// as review reasons.
std::u16string collapse_units(std::u16string_view text) {
  std::u16string out;
  bool pending = false;
  for (const char16_t unit : text) {
    if (is_js_space(unit)) {
      pending = true;
      continue;
    }
    // The space is written only once another visible unit follows, so leading and trailing white
    // space vanish: "  a  b " becomes "a b".
    if (pending && !out.empty()) out += u' ';
    pending = false;
    out += unit;
    // A space and a unit can be added in one step, leaving the text one over the limit, so the
    // final cut is still needed.
    if (out.size() >= kReasonLimit) break;
  }
  return cut_units(out, kReasonLimit);
}

std::u16string collapse_text(const OrderedJson* value) { return collapse_units(json_to_text(value)); }

OrderedJson parse_review_json(std::u16string_view reply) {
  std::u16string text(reply);
  erase_fence(text);
  erase_fence(text);
  const std::string bytes = utf16_to_utf8(text);
  // Throws a runtime_error, which is not a JSON library exception, so it passes the catch below
  // with its own message.
  const OrderedJson::parser_callback_t limit_depth = [](int depth, OrderedJson::parse_event_t event, OrderedJson&) {
    if ((event == OrderedJson::parse_event_t::object_start || event == OrderedJson::parse_event_t::array_start) &&
        depth >= kReplyDepthLimit) {
      throw std::runtime_error("invalid JSON: nesting deeper than 512 levels");
    }
    return true;
  };
  try {
    // The last two arguments make bad input throw and leave comments disallowed. Library errors
    // are rethrown as runtime_error, so callers handle one type.
    return OrderedJson::parse(bytes, limit_depth, true, false);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(std::string("invalid JSON: ") + error.what());
  }
}

// Carries only the bond limit; apply_review hands the trait step directly to normalize_proposal.
OrderedJson review_state_config(double /*max_trait_step*/, double max_bond_gain) {
  OrderedJson config = personality_config();
  // Assigning a named member to a value such as a number or string would throw, so anything but an
  // object is replaced first.
  if (!config["bondGainDamper"].is_object()) config["bondGainDamper"] = OrderedJson::object();
  config["bondGainDamper"]["maxGainPerWindow"] = max_bond_gain;
  return config;
}

std::vector<ExperienceRecord> PersonalityState::select_review_evidence() const {
  std::vector<ExperienceRecord> sorted = evidence;
  // Sorts a copy; the stored list keeps its own order.
  sort_oldest_first(sorted);
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson* found = member(state, "evidenceCursor");
  const OrderedJson& cursor = found != nullptr && found->is_object() ? *found : empty;
  std::vector<ExperienceRecord> taken;
  std::size_t games = 0;
  // Walks from the newest record back, so when there is more than fits, the older records are left
  // out. The reversal at the end restores oldest first for the prompt.
  for (auto it = sorted.rbegin(); it != sorted.rend() && taken.size() < kSelectionSize; ++it) {
    if (!is_after_cursor(*it, cursor)) continue;
    // Surplus games are skipped without using a place: if the five newest records are games, two
    // are taken and the search goes on to older kinds.
    if (it->kind == u"game" && ++games > kGameItemLimit) continue;
    taken.push_back(*it);
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

// Forcing a review skips only the wait for active time; the retry time and the evidence minimum
// still hold.
bool PersonalityState::review_due(bool force, double now) const {
  if (state.is_null()) return false;
  const double retry = json_number(member(state, "retryAt"));
  // A retry time that is missing or not finite counts as 0 and so does not hold back a review at a
  // normal clock time.
  if ((std::isfinite(retry) ? retry : 0.0) > now) return false;
  const std::vector<ExperienceRecord> items = select_review_evidence();
  if (items.size() < kMinimumSelection) return false;
  std::vector<std::u16string> kinds;
  std::size_t shared = 0;
  for (const ExperienceRecord& item : items) {
    if (std::find(kinds.begin(), kinds.end(), item.kind) == kinds.end()) kinds.push_back(item.kind);
    if (is_shared_activity(item.kind)) ++shared;
  }
  // Six conversations pass although they are one kind, while six music records fail; five music
  // records and one meal pass with two kinds.
  if (kinds.size() < kMinimumKinds && shared < kSharedActivityCount) return false;
  if (force) return true;
  auto finite_member = [&](const char* name) {
    const double value = json_number(member(state, name));
    return std::isfinite(value) ? value : 0.0;
  };
  // Measures active time, not clock time, since the last finished review.
  return finite_member("activeMs") - finite_member("lastReviewActiveMs") >= review_interval_ms;
}

PersonalityReview PersonalityState::review_prompt(
    const std::optional<std::pair<std::vector<std::u16string>, std::vector<std::u16string>>>& memory_part,
    std::uint64_t memory_token) const {
  if (state.is_null()) throw std::runtime_error("no personality");
  PersonalityReview review;
  // finish_review takes the evidence cursor and the active time from this snapshot, so the review
  // is settled against the state it was built from.
  review.state_snapshot = state;
  review.evidence = select_review_evidence();

  const OrderedJson* traits = member(state, "traits");
  // Maps an attachment of 0.08 to 0 and of 0.75 to 1, with the ends capped below. At 0.415, t is
  // 0.5, which gives a trait step of 0.04 and a bond gain of 0.08; stronger attachment means
  // smaller steps.
  double t = (json_number(traits != nullptr ? member(*traits, "playerAttachment") : nullptr) - 0.08) / 0.67;
  // NaN becomes 1, so an unusable attachment value gives the smallest steps.
  t = std::isnan(t) ? 1.0 : std::min(t, 1.0);
  t = std::isnan(t) ? 0.0 : std::max(t, 0.0);
  review.max_trait_step = round_decimal(4, 0.06 - 0.04 * t);
  review.max_bond_gain = round_decimal(4, 0.12 - 0.08 * t);

  OrderedJson& input = review.input;
  input["currentBlock"] = utf16_to_utf8(current_block_text(state));
  OrderedJson shown_traits = OrderedJson::object();
  if (traits != nullptr && traits->is_object()) {
    // Rounded for display only; the traits in the state keep their precision.
    for (auto it = traits->begin(); it != traits->end(); ++it) shown_traits[it.key()] = round_decimal(3, json_number(&it.value()));
  }
  input["traits"] = shown_traits;
  OrderedJson items = OrderedJson::array();
  for (std::size_t i = 0; i < review.evidence.size(); ++i) {
    const ExperienceRecord& item = review.evidence[i];
    // The model sees and cites e0, e1 and so on in place of stored ids. apply_review accepts only
    // these short ids, and evidence_ids maps them back.
    const std::u16string short_id = u"e" + number_to_utf16(static_cast<double>(i));
    items.push_back(OrderedJson{{"id", utf16_to_utf8(short_id)}, {"kind", utf16_to_utf8(item.kind)}, {"text", utf16_to_utf8(item.text)}});
    review.evidence_ids.emplace_back(short_id, item.id);
  }
  input["evidence"] = items;
  input["maxStep"] = review.max_trait_step;
  OrderedJson recent = OrderedJson::array();
  if (const OrderedJson* history = member(state, "history"); history != nullptr && history->is_array()) {
    // Shows only the last two history entries: with five, the first three are skipped.
    const std::size_t skip = history->size() > 2 ? history->size() - 2 : 0;
    for (std::size_t i = skip; i < history->size(); ++i) {
      const OrderedJson& entry = (*history)[i];
      OrderedJson change = OrderedJson::object();
      if (const OrderedJson* reason = member(entry, "reason")) change["reason"] = *reason;
      if (const OrderedJson* deltas = member(entry, "appliedDeltas")) change["deltas"] = *deltas;
      recent.push_back(std::move(change));
    }
  }
  input["recentChanges"] = recent;
  review.memory_part = memory_part;
  review.memory_token = memory_token;

  // The text repeats what input holds; input itself is kept so that apply_review can build the
  // verification text from the same values.
  std::u16string& prompt = review.prompt;
  prompt = u"CURRENT PERSONALITY\n";
  prompt += utf8_to_utf16(input["currentBlock"].get_ref<const std::string&>());
  prompt += u"\nCURRENT TRAITS\n";
  bool first = true;
  for (auto it = shown_traits.begin(); it != shown_traits.end(); ++it) {
    if (!first) prompt += u'\n';
    first = false;
    prompt += utf8_to_utf16(it.key()) + u": " + number_to_utf16(it.value().get<double>());
  }
  prompt += u"\nMAXIMUM TRAIT STEP THIS REVIEW: " + number_to_utf16(review.max_trait_step);
  prompt += u"\nNEW EXPERIENCES (quoted observations)\n";
  for (std::size_t i = 0; i < review.evidence.size(); ++i) {
    if (i > 0) prompt += u'\n';
    // JSON quoting escapes quotes and line breaks, so each observation stays on one line. The loop
    // relies on evidence_ids having the same order as evidence.
    prompt += u"[" + review.evidence_ids[i].first + u"] " + review.evidence[i].kind + u": " + json_quote_u16(review.evidence[i].text);
  }
  prompt += u"\nRECENT VERIFIED CHANGES\n";
  prompt += json_compact_text(recent);
  if (memory_part) {
    // Numbering starts at 0 in both lists, so an index has meaning only together with keep or
    // facts.
    auto list = [&](const std::vector<std::u16string>& texts) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) prompt += u'\n';
        prompt += u"[" + number_to_utf16(static_cast<double>(i)) + u"] " + json_quote_u16(texts[i]);
      }
    };
    prompt += u"\nMEMORY SELECTION\nSaved memories:\n";
    list(memory_part->first);
    prompt += u"\nNew source sentences:\n";
    list(memory_part->second);
    prompt += u"\nInclude memory with integer indices only, for example \"memory\":{\"keep\":[0],\"facts\":[1]}. Never "
              u"copy the source text into the output.\n";
  }
  return review;
}

// Has three results: an outcome when the model wants no change, an empty optional when the
// proposal passed and its verification text is ready, or an exception on rejection. The
// personality state is changed only in the first case.
std::optional<ReviewOutcome> PersonalityState::apply_review(PersonalityReview& review, std::u16string_view reply, double now) {
  // A reply that arrives after "begin again" must not bring a personality back.
  if (state.is_null()) throw std::runtime_error("no personality");
  review.proposal = parse_review_json(reply);
  const OrderedJson& proposal = review.proposal;
  if (proposal.is_null()) fail("Cannot read properties of null");
  const OrderedJson* should = member(proposal, "shouldChange");
  // Needs a real boolean; the string "true" or the number 1 is refused.
  if (should == nullptr || !should->is_boolean()) fail("missing reflection decision");
  if (!should->get<bool>()) {
    // Declining a change still finishes the review, so the cursor moves past this evidence and it
    // is not shown again.
    return finish_review(review, state, false, u"no_change", collapse_text(member(proposal, "reason")), now);
  }

  const OrderedJson* changes = member(proposal, "traitChanges");
  // An empty list is accepted here; more than two changes reject the whole proposal.
  if (changes == nullptr || !changes->is_array() || changes->size() > 2) fail("invalid trait changes");
  std::vector<std::u16string> keys;
  for (std::size_t i = 0; i < changes->size(); ++i) {
    if ((*changes)[i].is_null()) fail("Cannot read properties of null");
    keys.push_back(trait_key((*changes)[i], i));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::find(keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys.end(), keys[i]) != keys.end()) {
      fail("invalid trait changes");
    }
  }

  const OrderedJson* block = member(proposal, "newMutablePersonalityBlock");
  if (block == nullptr || !block->is_string()) fail("invalid personality block");
  const std::u16string block_units = utf8_to_utf16(block->get_ref<const std::string&>());
  if (block_units.size() > kProposedBlockLimit) fail("invalid personality block");
  if (contains_technical_fields(block_units)) fail("personality contains technical fields");

  const OrderedJson config = review_state_config(review.max_trait_step, review.max_bond_gain);
  // A migrated copy for the normalisation only; state stays as it is.
  const OrderedJson normalized = migrate_personality_state(state, config);
  OrderedJson accepted = OrderedJson::object();
  for (auto it = proposal.begin(); it != proposal.end(); ++it) {
    // These two members are left out of the copy, and every other member is carried over, even one
    // that has no check here.
    if (it.key() == "emotionTargetDeltas" || it.key() == "emotionSensitivityDeltas") continue;
    accepted[it.key()] = it.value();
  }
  const OrderedJson canonical = normalize_proposal(proposal, normalized, review.max_trait_step);
  // Runs after the copy so that normalised values replace the raw ones from the model.
  for (auto it = canonical.begin(); it != canonical.end(); ++it) accepted[it.key()] = it.value();
  review.accepted_proposal = accepted;

  const BlockChanges block_changes =
      count_block_changes(string_or_empty(member(state, "currentBlock")),
                          utf8_to_utf16(accepted["newMutablePersonalityBlock"].get_ref<const std::string&>()));

  // Indexing adds a null when the member is missing; null is not an array, so that case ends as
  // uncited.
  const OrderedJson& cited = accepted["evidenceIds"];
  bool uncited = !cited.is_array() || cited.empty();
  if (!uncited) {
    for (const OrderedJson& id : cited) {
      const std::u16string text = string_or_empty(&id);
      const bool shown = id.is_string() && std::any_of(review.evidence_ids.begin(), review.evidence_ids.end(),
                                                       [&](const auto& pair) { return pair.first == text; });
      // One id that was not shown in the prompt is enough to reject the proposal, even if the
      // others are right.
      if (!shown) uncited = true;
    }
  }
  if (uncited) fail("uncited personality change");

  // Signed numbers are needed because removed minus added can be negative; unsigned values would
  // wrap round and look like a huge removal.
  const auto added = static_cast<long long>(block_changes.added);
  const auto removed = static_cast<long long>(block_changes.removed);
  // Two added and two removed pass, as do one added and two removed. None added and two removed
  // fail, because the block would shrink by two.
  if (added > 2 || removed > 2 || removed - added >= 2) fail("personality rewrite too broad");
  if (contains_episode_narration(block_changes.added_text, review.evidence)) fail("personality contains episode narration");

  // The verification shows the input from the prompt together with the accepted proposal, not the
  // raw reply.
  OrderedJson verification = review.input;
  verification["proposal"] = accepted;
  review.verification_text = json_compact_text(verification);
  return std::nullopt;
}

ReviewOutcome PersonalityState::finish_review(PersonalityReview& review, const OrderedJson& new_state, bool applied,
                                              std::u16string_view kind, std::u16string_view reason, double now) {
  // Copied first because new_state may be a reference to state itself, as in the no_change call,
  // and state is replaced below.
  OrderedJson next = new_state;
  const OrderedJson cursor = normalize_evidence_cursor(member(review.state_snapshot, "evidenceCursor"), false, 0);
  // Points into review.evidence, which must not change while these pointers are in use.
  std::vector<const ExperienceRecord*> fresh;
  for (const ExperienceRecord& item : review.evidence) {
    if (is_after_cursor(item, cursor)) fresh.push_back(&item);
  }
  OrderedJson advanced = cursor;
  if (!fresh.empty()) {
    // Negative and non-finite times count as 0, so damaged records cannot push the cursor to an
    // unusable time.
    auto clamped = [](double at) { return std::isfinite(at) ? std::max(0.0, at) : 0.0; };
    const double through = cursor["throughAt"].get<double>();
    // Starts at the old cursor time, so the cursor never moves backwards.
    double last = through;
    for (const ExperienceRecord* item : fresh) last = std::max(last, clamped(item->at));
    CursorIds ids;
    // When the time has not moved, the ids already listed for it must stay, or the list would lose
    // records that were covered before.
    if (last == through) {
      for (const OrderedJson& id : cursor["idsAtThroughAt"]) add_cursor_id(ids, id.get<std::string>());
    }
    for (const ExperienceRecord* item : fresh) {
      // Only ids at the final time are listed. From a cursor at 1000, records at 1500, 2000 and
      // 2000 give a time of 2000 with the last two ids.
      if (clamped(item->at) == last) add_cursor_id(ids, utf16_to_utf8(trim_utf16(item->id)));
    }
    advanced = OrderedJson::object();
    advanced["throughAt"] = last;
    advanced["idsAtThroughAt"] = std::move(ids.list);
  }
  const double active = json_number(member(review.state_snapshot, "activeMs"));
  next["evidenceCursor"] = advanced;
  next["lastReflectedAt"] = now;
  // Taken from the snapshot, so active time that passes while the model is answering already
  // counts towards the next review.
  next["lastReviewActiveMs"] = std::isfinite(active) ? active : 0.0;
  // Clears any earlier retry wait.
  next["retryAt"] = 0;
  // Replaces the whole state in one step, after everything that reads the old one; the cache
  // refresh and the version read below need the new state in place.
  state = std::move(next);
  refresh_cache();
  review.finished = true;

  ReviewOutcome outcome;
  outcome.applied = applied;
  outcome.kind = kind;
  outcome.reason = reason;
  outcome.version = json_number(member(state, "version"));
  return outcome;
}

}  // namespace quorin
