/*
 * Builds a turn snapshot from one world message and keeps lookups and a short memory over it. The
 * constructor records pointing targets from the raw message, clears a held object that is
 * unreported or that a complete inventory contradicts, then indexes the snapshot's entities. Two
 * stores result: entities_, which is filled once, and mentions_, which later remember calls also
 * update. Both are reached through trimmed, lower-cased keys. Ages are measured against now_, so
 * moving the clock with set_now is what makes entries expire.
 */
#include "game/world/snapshot/turn_context.h"

#include "game/world/snapshot/entity_identity.h"
#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/entity_text.h"
#include "game/world/snapshot/entity_views.h"
#include "game/world/snapshot/game_labels.h"
#include "game/world/snapshot/turn_snapshot.h"
#include "game/world/stable_sort.h"
#include "text/text_convert.h"

#include <cmath>
#include <unordered_set>

namespace quorin::game {
namespace {

// Stored keys and looked-up keys both pass through here, so " Dog_1 " finds an entry stored as
// "dog_1"; a lookup that skipped this step could miss it.
std::u16string normalise(std::u16string_view key) { return lowercase(trim_utf16(key)); }

// Trimmed, lower-cased identifier keys, empty ones dropped, duplicates kept.
Texts identifier_keys(const Texts& ids) {
  Texts keys;
  keys.reserve(ids.size());
  for (const std::u16string& id : ids) {
    std::u16string key = normalise(id);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

// Entities that fail this test are neither indexed nor remembered; another identifier such as
// refId does not make up for a missing id.
bool has_truthy_id(const Json& entity) { return entity.is_object() && json_truthy(json_field(&entity, "id")); }

// A cleared record has just these three members, so after a replacement readers cannot count on
// id, kind, tags or reported being there.
Json empty_held_record() {
  Json record = Json::object();
  record["baseId"] = "";
  record["name"] = "";
  record["hasObject"] = false;
  return record;
}

// Whether the inventory candidate is the held object.
bool matches_held(const Json& held, const Json& candidate, std::u16string_view held_word) {
  const FormId held_base = base_form_id(&held);
  const FormId candidate_base = base_form_id(&candidate);
  // Base ids that differ decide nothing: the game may report the held object under
  // another form than its inventory row, so the identifiers and the name still count.
  if (held_base && candidate_base && *held_base == *candidate_base) return true;
  const Texts candidate_keys = identifier_keys(target_entity_ids(&candidate));
  if (!candidate_keys.empty()) {
    const std::unordered_set<std::u16string> set(candidate_keys.begin(), candidate_keys.end());
    for (const std::u16string& key : identifier_keys(target_entity_ids(&held))) {
      if (set.count(key) != 0) return true;
    }
  }
  if (held_word.empty()) return false;
  Texts tokens;
  const TextRule& token_rule = game_labels().word_token_rule;
  for (std::size_t at = 0; at <= held_word.size();) {
    const TextMatch m = token_rule.match(held_word, at);
    if (!m.matched) break;
    tokens.emplace_back(held_word.substr(m.start(), m.end() - m.start()));
    // A match of zero length moves on by one character, as starting again at the same position
    // would loop for ever.
    at = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  if (tokens.empty()) return false;
  Texts parts;
  for (const char* key : {"name", "baseName", "kind", "id", "baseId"}) {
    std::u16string text = json_text(json_field(&candidate, key), u"");
    if (!text.empty()) parts.push_back(std::move(text));
  }
  for (const Json& tag : array_or_empty(json_field(&candidate, "tags"))) {
    std::u16string text = json_text(&tag, u"");
    if (!text.empty()) parts.push_back(std::move(text));
  }
  // Only the candidate's text is lower-cased, so held_word has to arrive in lower case. Tokens
  // match as substrings and all must occur: with the tokens "iron" and "sword", the text "Old Iron
  // Swords" matches and "Iron Helmet" does not.
  const std::u16string text = lowercase(join_texts(parts, u" "));
  for (const std::u16string& token : tokens) {
    if (text.find(token) == std::u16string::npos) return false;
  }
  return true;
}

}  // namespace

// Pointing is read from world rather than from snapshot_, since build_turn_snapshot leaves the
// handPointing slots null. The mentions are all stamped with now_ while indexing, so the closing
// prune removes them only if now is not finite.
TurnContext::TurnContext(const Json& world, double now) : now_(now), snapshot_(build_turn_snapshot(world, now)) {
  // Pointing, from the world message itself.
  const Json* focus = as_object(json_field(&world, "focus"));
  const Json* hands = as_object(json_field(focus, "handPointing"));
  for (const Json* target : {json_path(hands, "left", "target"), json_path(hands, "right", "target"),
                             json_path(focus, "pointing", "target")}) {
    if (target == nullptr || !target->is_object()) continue;
    const std::u16string key = lowercase(json_text(
        first_truthy({json_field(target, "id"), json_field(target, "targetEntityId"), json_field(target, "refId")}), u""));
    if (key.empty()) continue;
    pointed_entities_.push_back(strip_attention_tags(target));
    const Json* record = &pointed_entities_.back();
    bool found = false;
    for (PointedKey& pointed : pointed_keys_) {
      if (pointed.key != key) continue;
      // A repeated key keeps its place in the list but takes the newer record: the left hand and
      // focus.pointing both aimed at "dog_1" give one entry with the record from focus.pointing.
      pointed.entity = record;
      pointed.at = now_;
      found = true;
    }
    if (!found) pointed_keys_.push_back({key, record, now_});
  }
  correct_held_object();
  build_index();
  prune_mentions();
}

// Works by elimination: the held object is dropped if it was not properly reported, or if the
// whole inventory is known and no row matches it. Doubt about the inventory leaves the record as
// it is.
void TurnContext::correct_held_object() {
  Json& companion = snapshot_["companion"];
  if (!companion.is_object()) companion = Json::object();
  const Json* current = as_object(json_field(&companion, "heldObject"));
  if (!(is_true(json_field(current, "reported")) && is_true(json_field(current, "hasObject")))) {
    companion["heldObject"] = empty_held_record();
  }
  const Json* inventory = json_field(&companion, "inventory");
  const Json& held = companion["heldObject"];
  if (!is_true(json_field(&held, "hasObject")) || inventory == nullptr || !inventory->is_object() ||
      !is_true(json_field(inventory, "itemsKnown"))) {
    return;
  }
  // A list cut short cannot prove absence: with 128 of 140 stacks included, the held object may be
  // among the other 12, so it is kept.
  const double included = json_number(json_field(inventory, "includedStacks"));
  const double total = json_number(json_field(inventory, "totalStacks"));
  if (!std::isfinite(included) || !std::isfinite(total) || included < total) return;
  std::vector<const Json*> candidates;
  for (const Json& item : array_or_empty(json_field(inventory, "items"))) {
    // The snapshot writes null for a count the game did not give; that is no count.
    const Json* count = json_field(&item, "count");
    if (count == nullptr || count->is_null() || count_absent_or_positive(&item)) candidates.push_back(&item);
  }
  if (candidates.empty()) {
    companion["heldObject"] = empty_held_record();
    return;
  }
  const std::u16string word = specific_object_word(first_truthy({json_field(&held, "name"), json_field(&held, "baseName")}));
  if (!base_form_id(&held) && word.empty()) return;  // nothing to check it by
  for (const Json* candidate : candidates) {
    if (matches_held(held, *candidate, word)) return;
  }
  companion["heldObject"] = empty_held_record();
}

// Takes candidates in a fixed order and points each of their keys at a stored record. A later
// candidate under a known key merges with the earlier record or, without a shared identity,
// replaces it for that key. Superseded records stay in entities_, since other keys may still lead
// to them.
void TurnContext::build_index() {
  entity_keys_.clear();
  entity_key_index_.clear();
  entities_.clear();
  // This list and record_identified run parallel to entities_, so a record may be added only
  // through append, which extends all three.
  std::vector<std::unordered_set<std::u16string>> record_keys;  // lowered keys of entities_[i]
  std::vector<char> record_identified;

  const Json* snapshot = &snapshot_;
  std::vector<const Json*> candidates = {
      json_path(snapshot, "focus", "lookTarget"),
      json_path(snapshot, "focus", "lookSurface"),
      json_path(snapshot, "focus", "heldItem"),
      json_path(snapshot, "focus", "pointing", "target"),
      json_path(snapshot, "focus", "pointing", "surface"),
      json_path(json_path(snapshot, "focus", "handPointing", "left"), "target"),
      json_path(json_path(snapshot, "focus", "handPointing", "left"), "surface"),
      json_path(json_path(snapshot, "focus", "handPointing", "right"), "target"),
      json_path(json_path(snapshot, "focus", "handPointing", "right"), "surface"),
      json_path(json_path(snapshot, "player", "hands", "left"), "grabbedItem"),
      json_path(json_path(snapshot, "player", "hands", "right"), "grabbedItem"),
      json_path(snapshot, "companion", "currentTarget"),
      json_path(snapshot, "companion", "attention", "target"),
  };
  for (const auto& [section, list] : {std::pair{"focus", "forwardTargets"}, std::pair{"actors", "nearby"},
                                      std::pair{"actors", "recentAttackers"}, std::pair{"objects", "nearby"},
                                      std::pair{"crime", "nearbyGuards"}}) {
    for (const Json& element : array_or_empty(json_path(snapshot, section, list))) candidates.push_back(&element);
  }

  const auto append = [&](Json record) {
    entities_.push_back(std::move(record));
    const Json* stored = &entities_.back();
    const bool identified = has_identity(stored);
    record_identified.push_back(identified);
    std::unordered_set<std::u16string> keys;
    if (identified) {
      for (std::u16string& key : identifier_keys(target_entity_ids(stored))) keys.insert(std::move(key));
    }
    record_keys.push_back(std::move(keys));
    return entities_.size() - 1;
  };

  for (const Json* candidate : candidates) {
    if (!json_truthy(candidate)) continue;
    const Texts ids = target_entity_ids(candidate);
    if (has_truthy_id(*candidate)) {
      const Texts keys = identifier_keys(ids);
      const bool identified = has_identity(candidate);
      const std::unordered_set<std::u16string> own(keys.begin(), keys.end());
      std::optional<std::size_t> copy;
      // Merging one record with this candidate gives the same record under every key
      // that leads to it, so each such merge is made and stored once.
      std::unordered_map<std::size_t, std::size_t> merged_from;
      // Keys are redirected one by one. Say a stored record has the keys a and b, a candidate has
      // a and c, and both are identified: a moves to a merged record, c gets a plain copy of the
      // candidate, and b stays on the old record.
      for (const std::u16string& key : keys) {
        const auto found = entity_key_index_.find(key);
        if (found != entity_key_index_.end()) {
          // Positions, not references: appending may not move records, but stay safe anyway.
          const std::size_t position = entity_keys_[found->second].second;
          // Meeting under a key is not enough to merge: both records need an identity and their
          // key sets must overlap.
          bool same = identified && record_identified[position] != 0;
          if (same) {
            same = false;
            for (const std::u16string& k : own) {
              if (record_keys[position].count(k) != 0) {
                same = true;
                break;
              }
            }
          }
          if (same) {
            const auto done = merged_from.find(position);
            if (done != merged_from.end()) {
              entity_keys_[found->second].second = done->second;
              continue;
            }
            const std::size_t stored = append(merge_entity_record(&entities_[position], candidate));
            merged_from.emplace(position, stored);
            entity_keys_[found->second].second = stored;
            continue;
          }
          if (!copy) copy = append(*candidate);
          entity_keys_[found->second].second = *copy;
          continue;
        }
        if (!copy) copy = append(*candidate);
        entity_key_index_.emplace(key, entity_keys_.size());
        entity_keys_.emplace_back(key, *copy);
      }
    }
    index_entity(*candidate, &ids);
  }
}

// A known key is stamped with now_ however its entity is settled: merged with the remembered view
// when both have an identity and share an id, replaced by the new view otherwise.
void TurnContext::index_entity(const Json& entity, const Texts* given_ids) {
  if (!has_truthy_id(entity)) return;
  const auto view = std::make_shared<const Json>(strip_attention_tags(&entity));
  const auto keys =
      std::make_shared<const Texts>(identifier_keys(given_ids != nullptr ? *given_ids : target_entity_ids(&entity)));
  const std::unordered_set<std::u16string> mine(keys->begin(), keys->end());
  const bool identified = has_identity(view.get());
  // Keys that led to the same remembered view get the same merge, made once; the views
  // merged are held until the end so that no address is reused meanwhile.
  struct Merge {
    std::shared_ptr<const Json> from, entity;
    std::shared_ptr<const Texts> ids;
  };
  std::unordered_map<const Json*, Merge> merged;
  for (const std::u16string& key : *keys) {
    const auto found = mention_index_.find(key);
    if (found == mention_index_.end()) {
      mention_index_.emplace(key, mentions_.size());
      mentions_.push_back({key, view, now_, keys});
      continue;
    }
    Mention& mention = mentions_[found->second];
    mention.at = now_;
    if (const auto done = merged.find(mention.entity.get()); done != merged.end()) {
      mention.entity = done->second.entity;
      mention.ids = done->second.ids;
      continue;
    }
    const std::shared_ptr<const Json> before = mention.entity;
    // Works on a copy, as other keys may share the remembered view and must not see it change.
    Json own = strip_attention_tags(before.get());
    bool shared = json_truthy(json_field(&own, "id")) && identified && has_identity(&own) && !mention.ids->empty();
    if (shared) {
      shared = false;
      for (const std::u16string& id : *mention.ids) {
        if (mine.count(id) != 0) {
          shared = true;
          break;
        }
      }
    }
    if (shared) {
      merge_entity_record_into(own, view.get());
      // The merge can bring in identifiers, so the list is computed again from the result; the
      // next overlap test for this key depends on it.
      mention.ids = std::make_shared<const Texts>(identifier_keys(target_entity_ids(&own)));
      mention.entity = std::make_shared<const Json>(std::move(own));
    } else {
      mention.entity = view;
      mention.ids = keys;
    }
    merged.emplace(before.get(), Merge{before, mention.entity, mention.ids});
  }
}

void TurnContext::rebuild_mention_index() {
  // Erasing mentions shifts the positions of those behind them, so the map is built afresh.
  mention_index_.clear();
  for (std::size_t i = 0; i < mentions_.size(); ++i) mention_index_.emplace(mentions_[i].key, i);
}

void TurnContext::prune_mentions() {
  const std::size_t before = mentions_.size();
  // The window is inclusive: an age of 15000 stays and 15001 goes. A stamp ahead of now_ gives a
  // negative age and stays too.
  std::erase_if(mentions_, [&](const Mention& m) { return !std::isfinite(m.at) || now_ - m.at > kMentionWindow; });
  if (mentions_.size() != before) rebuild_mention_index();
}

// Expects a key already passed through normalise. It does not prune, so it can return a mention
// past its window.
const TurnContext::Mention* TurnContext::first_mention(std::u16string_view normalised) const {
  const auto found = mention_index_.find(std::u16string(normalised));
  return found == mention_index_.end() ? nullptr : &mentions_[found->second];
}

// entities_ is filled only during construction, so the result stays valid as long as the context
// lives.
const Json* TurnContext::find_entity(std::u16string_view key) const {
  const auto found = entity_key_index_.find(normalise(key));
  return found == entity_key_index_.end() ? nullptr : &entities_[entity_keys_[found->second].second];
}

// The view is kept alive by the mentions that share it, so a later prune or a new mention of the
// key can free what is returned here.
const Json* TurnContext::find_mention(std::u16string_view key) {
  prune_mentions();
  const Mention* mention = first_mention(normalise(key));
  return mention == nullptr ? nullptr : mention->entity.get();
}

// A stale mention that has not been pruned reports its real age, say 20000, where find_mention
// would drop it. An unknown key gives HUGE_VAL, and a stamp ahead of now_ counts as 0.
double TurnContext::mention_age(std::u16string_view key) const {
  const Mention* mention = first_mention(normalise(key));
  if (mention == nullptr) return HUGE_VAL;
  const double age = now_ - mention->at;
  return age > 0 ? age : 0.0;  // NaN gives 0 too
}

// An entity has one mention per key, so the result is reduced to one entry per lower-cased id; the
// earliest in mentions_ wins.
std::vector<const Json*> TurnContext::mentioned_ids() {
  prune_mentions();
  std::vector<const Json*> out;
  std::unordered_set<std::u16string> seen;
  for (const Mention& mention : mentions_) {
    const std::u16string id = lowercase(json_text(
        first_truthy({json_field(mention.entity.get(), "id"), json_field(mention.entity.get(), "targetEntityId")}), u""));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(mention.entity.get());
  }
  return out;
}

// Only the constructor writes pointed_keys_, with one common stamp, so the entries expire together
// once the clock has moved on by more than 8000. The stable sort keeps their order for equal
// stamps.
std::vector<std::pair<const Json*, double>> TurnContext::recent_keys() {
  std::erase_if(pointed_keys_, [&](const PointedKey& k) { return !std::isfinite(k.at) || now_ - k.at > kPointingWindow; });
  std::vector<std::pair<const Json*, double>> out;
  for (const PointedKey& key : pointed_keys_) out.emplace_back(key.entity, key.at);
  stable_merge_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// An entity without a truthy id leaves the slot as it was and gives null. The result points into
// the slot, so the next successful call for that slot overwrites it.
const Json* TurnContext::remember(Slot& slot, const Json& entity) {
  if (!has_truthy_id(entity)) return nullptr;
  slot.value = entity;
  slot.at = now_;
  index_entity(entity);
  return &*slot.value;
}

const Json* TurnContext::remember_target(const Json& entity) { return remember(target_, entity); }
const Json* TurnContext::remember_object(const Json& entity) { return remember(object_, entity); }

// Returns the stamp with the entity so that the caller can work out its age. An expired slot is
// emptied on this read, and the 0.0 beside a null pointer is not a stamp.
std::pair<const Json*, double> TurnContext::last_target() {
  if (!target_.value) return {nullptr, 0.0};
  if (!std::isfinite(target_.at) || now_ - target_.at > kTargetWindow) {
    target_ = {};
    return {nullptr, 0.0};
  }
  return {&*target_.value, target_.at};
}

const Json* TurnContext::last_thrown_item() {
  if (!thrown_item_.value) return nullptr;
  if (now_ - thrown_item_.at > kThrownWindow) {
    thrown_item_ = {};
    return nullptr;
  }
  return &*thrown_item_.value;
}

const Json* TurnContext::last_object() {
  if (!object_.value) return nullptr;
  if (now_ - object_.at > kObjectWindow) {
    object_ = {};
    return nullptr;
  }
  return &*object_.value;
}

const Json* TurnContext::remember_thrown_item(const Json& entity) {
  if (!has_truthy_id(entity)) return nullptr;
  thrown_item_.value = entity;
  thrown_item_.at = now_;
  ItemEvent event;
  event.item = entity;
  event.at = now_;
  event.expires_at = now_ + kThrownWindow;
  // Stale events go first, then any earlier event for this object, so throwing the same thing
  // twice leaves one event and the size limit below discards the oldest of the live ones.
  prune_item_events();
  std::erase_if(item_event_log_, [&](const ItemEvent& e) { return is_same_object(&e.item, &entity); });
  item_event_log_.push_back(std::move(event));
  while (item_event_log_.size() > kItemEventLimit) item_event_log_.pop_front();
  index_entity(entity);
  return &*thrown_item_.value;
}

void TurnContext::prune_item_events() {
  std::erase_if(item_event_log_, [&](const ItemEvent& e) { return lacks_id_or_older(*this, e); });
}

// The pointers refer into item_event_log_ and last until the next prune or throw. Higher weight
// comes first, then the newer event; remember_thrown_item leaves the weight at 1.0, so among its
// events age decides.
std::vector<const ItemEvent*> TurnContext::item_events() {
  prune_item_events();
  std::vector<const ItemEvent*> out;
  for (const ItemEvent& event : item_event_log_) out.push_back(&event);
  stable_merge_sort(out.begin(), out.end(), [](const ItemEvent* a, const ItemEvent* b) {
    if (a->weight != b->weight) return a->weight > b->weight;
    return a->at > b->at;
  });
  return out;
}

// The last moment still counts: an item thrown at 1000 expires at 16000 and is stale only after
// that.
bool lacks_id_or_older(const TurnContext& context, const ItemEvent& event) {
  return !has_truthy_id(event.item) || !std::isfinite(event.expires_at) || event.expires_at < context.now_;
}

}  // namespace quorin::game
