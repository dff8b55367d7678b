// The companion speaks on its own: one brain request answering the world
// events the appraisal pump chose, possibly a silent choice of action, a nap
// announcement or a meal remark held back until its meal is due.
#include <algorithm>
#include <cmath>
#include <limits>

#include "conversation/host/conversation.h"
#include "conversation/turns/action_plan.h"
#include "conversation/turns/event_kinds.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

// Measured from the moment the words were stored, inclusive: words stored at 1000 are still quoted
// at 16000 and no longer at 16001.
constexpr double kPrecedingWordsMs = 15000;
// An announcement must be strictly younger than this; one that arrived at 1000 may still be spoken
// at 8999 but not at 9000.
constexpr double kNapAnnouncementMs = 8000;
constexpr std::size_t kInteractionEventLimit = 64;

// Returns a pointer into the caller's vector, so it is valid only while that vector is unchanged.
// With duplicate names the first fact wins; null means the name is absent.
const PendingFact* find_fact(const std::vector<PendingFact>& facts, std::u16string_view name) {
  for (const PendingFact& fact : facts) {
    if (fact.name == name) return &fact;
  }
  return nullptr;
}

// A missing fact, a fact of another type and a false one all give false. Only a stored bool
// counts, so a number 1 or the text "true" does not pass.
bool fact_is_true(const std::vector<PendingFact>& facts, std::u16string_view name) {
  const PendingFact* fact = find_fact(facts, name);
  const bool* value = fact ? std::get_if<bool>(&fact->value) : nullptr;
  return value != nullptr && *value;
}

bool is_trigger_kind(std::u16string_view kind) {
  return kind == u"ball.kicked" || kind == u"bowl.filled" || kind == u"touch.stroked" || kind == u"music.started" ||
         kind == u"human.returned";
}

}  // namespace

// The source id and the page's request id share one serial but differ in form: serial 7 gives
// "native:proactive:7" here and "native:7" in start_interaction_reply. speech_only is set for held
// meal remarks and nap announcements.
ResponseRequest interaction_request(std::uint64_t serial, bool quiet_choice, bool speech_only) {
  ResponseRequest request;
  request.source_id = u"native:proactive:" + utf8_to_utf16(std::to_string(serial));
  request.mode = 3;  // words-free: the stream reads no spoken command from it
  request.takes_commands = true;
  request.silent = quiet_choice;
  request.no_action = speech_only;
  return request;
}

// Opens the reply on the page with a user message of empty text followed by the start, both under
// the same request id. It reads active_reply and reply_serial, so it must run after the reply is
// installed and before another reply raises the serial.
void Conversation::send_proactive_start(double now) {
  if (!active_reply) return;
  const ActiveReply& reply = *active_reply;
  send({{"type", "user_message"}, {"requestId", reply.reply_id}, {"text", ""}, {"source", "proactive"}}, now);
  Json start = {{"type", "assistant_start"}, {"requestId", reply.reply_id}, {"source", "proactive"}};
  if (!reply.social_motive.empty()) start["socialMotive"] = reply.social_motive;
  if (reply.replaces_playback) start["replacePlayback"] = true;
  // Without a binary sink neither audio field is sent.
  if (binary_sink) {
    start["audioSerial"] = reply_serial;
    start["audioBinary"] = true;
  }
  send(std::move(start), now);
}

// Runs in three stages: decide whether the events may be answered now, build the prompt from their
// facts, then start the brain and install the result as active_reply. An early return in the first
// stage starts nothing, and the running reply is aborted only once those checks have passed.
void Conversation::start_interaction_reply(const EventChoice& choice, bool keep_playback, double now) {
  raise_clock(now);
  // A reply that was aborted holds the brain until it has wound down: the interaction
  // waits for it instead of being lost.
  if (!active_reply && response->busy()) {
    // The poll may deliver the items that end the old work, so both conditions are tested again
    // before the interaction is parked.
    handle_reply_events(response->poll({}).items, now);
    if (!active_reply && response->busy()) {
      // There is one slot, so a newer interaction replaces the one already waiting.
      waiting_interaction = WaitingInteraction{choice, keep_playback};
      // Only moves the next appraisal nearer. A negative time means none is scheduled, and an
      // earlier one that is already due sooner is left alone.
      if (next_appraisal_at < 0 || next_appraisal_at > now + kInteractionRetryMs) next_appraisal_at = now + kInteractionRetryMs;
      return;
    }
  }
  const std::vector<PendingEvent>& chosen = choice.events;

  // Human words an object cut short are answered together with it, once.
  std::string preceding;
  if (early_interaction) {
    const bool matches = std::any_of(chosen.begin(), chosen.end(),
                                     [&](const PendingEvent& e) { return e.kind == early_interaction->kind; });
    if (now - early_interaction->at <= kPrecedingWordsMs && matches) {
      // The words go in as a JSON string, so quotes and line breaks inside them are escaped and
      // cannot end the quotation.
      preceding = "\nPRECEDING HUMAN WORDS (quoted context for this interaction): " +
                  Json(utf16_to_utf8(early_interaction->words)).dump() +
                  "\nRespond to their words and the new interaction together. The previous reply was interrupted; do "
                  "not repeat it or claim an action is complete.\n";
    }
    // Cleared whether or not the words were used, so stale or unrelated words cannot attach
    // themselves to a later interaction.
    early_interaction.reset();
  }
  if (jar_suspended || restoring_jar || !jar_visible || contemplation_active) return;

  bool nap = false;
  double announce_at = 0;
  const auto announce = std::find_if(chosen.begin(), chosen.end(),
                                     [](const PendingEvent& e) { return e.kind == u"sleep.announce"; });
  if (announce != chosen.end()) {
    // A nap is announced only alone, while the state text still says asleep, and within its time
    // limit. The comparison is negated so that a time that is not a number is refused as well.
    if (!has_asleep_mood(state_text) || chosen.size() != 1 || !(now - announce->arrived_at < kNapAnnouncementMs)) return;
    nap = true;
    announce_at = announce->arrived_at;
  }

  const PendingEvent* held_event = nullptr;
  // A meal remark is held only when it is the sole event and the meal is still being prepared;
  // otherwise it is an ordinary interaction.
  if (chosen.size() == 1 && chosen.front().kind == u"meal.comment" && fact_is_true(chosen.front().facts, u"preparing")) {
    held_event = &chosen.front();
    // A held remark never interrupts: it gives way to the running reply, where other interactions
    // would replace it.
    if (active_reply) return;
    // A ledger entry holding false stops the remark. A meal with no entry yet passes.
    if (const auto meal = meal_ledger.find(held_event->id); meal != meal_ledger.end() && !meal->second) return;
  }
  const bool held = held_event != nullptr;

  // The brain must be able to take the new reply before the running one is given up.
  if (response->busy()) handle_reply_events(response->poll({}).items, now);
  // Sampled before the abort below, because the same answer decides both whether the running reply
  // is given up and whether this one goes on.
  const bool brain_free = !response->busy();
  // Must come before the serial is raised: abort_reply stores the current reply_serial with any
  // speech it keeps playing, and that has to be the old reply's number.
  if (brain_free && !held && active_reply) abort_reply("superseded", false, keep_playback, 0, now);
  cancel_emotion_appraisal(false, now);

  const std::uint64_t serial = ++reply_serial;
  const std::string request_id = "native:" + std::to_string(serial);
  // The key enters the order queue only when it is new to the map, which keeps one queue entry for
  // each map entry. The events are recorded even if the busy brain then drops the interaction.
  const bool inserted = interaction_events.insert_or_assign(request_id, chosen).second;
  if (inserted) interaction_event_order.push_back(request_id);
  // Evicts the oldest request first: storing a 65th entry removes the first.
  while (interaction_events.size() > kInteractionEventLimit && !interaction_event_order.empty()) {
    interaction_events.erase(interaction_event_order.front());
    interaction_event_order.pop_front();
  }
  // A brain still busy drops the interaction; the pump may try again later.
  if (!brain_free) return;

  const bool quiet_choice = all_idle_opportunities(chosen);
  const WakeState wake = wake_state_lines(state_text, summoned, false, {}, 1.0);
  const std::u16string context = prompt_context(wake.text, {});
  std::optional<brain::Live> live = live_context(context);
  const std::u16string local_time = utf8_to_utf16(services.local_time());
  // When live context exists it travels in the chat's live part, so the block gets an empty
  // context here and the same text is not sent twice.
  const std::u16string line = human_block(live ? std::u16string_view() : std::u16string_view(context), u"", local_time,
                                          std::u16string_view(choice.text), u"", quiet_choice);

  ReplyPromptInput input;
  std::u16string motive;
  const PendingEvent* quiet_target = nullptr;
  for (const PendingEvent& event : chosen) {
    input.event_kinds.push_back(event.kind);
    for (const PendingFact& fact : event.facts) {
      if (event.kind == u"human.returned" && fact.name == u"greetingAngle") {
        const double* number = std::get_if<double>(&fact.value);
        // Accepts only whole numbers that fit 32 bits: 45.0 passes, while 45.5 and 3e9 are
        // ignored. The range test must precede the cast, which is undefined for values outside it.
        if (number && std::trunc(*number) == *number && *number >= std::numeric_limits<std::int32_t>::min() &&
            *number <= std::numeric_limits<std::int32_t>::max()) {
          input.greeting_angle = static_cast<std::int32_t>(*number);
        }
      }
      if (event.kind == u"social.quiet" && fact.name == u"motive") {
        // With several quiet events the last text motive wins, whereas quiet_target below keeps
        // the first event that has a target.
        if (const std::u16string* text = std::get_if<std::u16string>(&fact.value)) motive = *text;
      }
    }
    if (event.kind == u"social.quiet" && event.target && !quiet_target) quiet_target = &event;
  }
  input.betrayal_return = returned_betrayed;
  input.angry_return = returned_angry;
  input.calm_return = returned_calm;
  if (return_context_pair) input.handoff = return_context_pair->second;
  input.sleep_mode = nap ? 1 : 0;
  input.last_reply = last_reply_text;
  if (motive == u"reminisce") {
    // Memory is persisted only when a backstory was actually handed out.
    input.backstory = memory->next_backstory_memory();
    if (!input.backstory.empty()) persist_memory();
  }
  input.pictures = pictures.picture_prompt(choice.text);
  if (motive == u"painting" && quiet_target) {
    const std::string id = utf16_to_utf8(*quiet_target->target);
    for (const PictureRow& row : pictures.rows) {
      // The picture must still be on display and ready. If it is not, the reply goes ahead without
      // related memories.
      if (row.id != id || !row.displayed || row.status != "ready") continue;
      input.related_memories = memory->related_memories(utf8_to_utf16(row.id) + u" " + row.summary);
      break;
    }
  }
  input.quiet_choice = quiet_choice;
  input.meal = held;
  const ReplyPrompt prompt = reply_prompt(input);

  last_turn_line = utf16_to_utf8(line);
  last_suffix = preceding + utf16_to_utf8(prompt.suffix);
  tone_words.clear();

  ResponseRequest request = interaction_request(serial, quiet_choice, held || nap);

  brain::Chat chat = reply_chat(prompt, request_id);
  chat.live = live;
  last_live = live ? live->state : std::string();

  const brain::Started started = response->start(std::move(request), std::move(chat));
  std::optional<ActiveReply> made = started_reply(started, request_id, "proactive", now);
  // No reply was made, so active_reply stays empty and the page is told nothing.
  if (!made) return;
  ActiveReply& reply = *made;
  reply.replaces_playback = keep_playback;
  for (const PendingEvent& event : chosen) {
    // Only the first trigger event, in the order chosen, is recorded as what set the reply off.
    if (!is_trigger_kind(event.kind)) continue;
    reply.trigger_event = life::Observation{utf16_to_utf8(event.kind), utf16_to_utf8(event.id), wall_time_of(event.arrived_at)};
    break;
  }
  reply.nap_announcement = nap;
  reply.announce_at = announce_at;
  reply.held = held;
  if (held_event) {
    reply.held_event_id = held_event->id;
    reply.held_event_at = held_event->arrived_at;
  }
  reply.social_motive = utf16_to_utf8(motive);
  reply.calm_return = returned_calm;
  reply.angry_return = returned_angry;
  reply.return_context = return_context_pair.has_value();
  // The local reply is moved from here, so later code must use active_reply.
  active_reply = std::move(reply);
  page_playing = false;
  page_has_played = false;

  // A held remark is not announced to the page at this point; only the brain_request report below
  // goes out.
  if (!held) send_proactive_start(now);
  send({{"type", "brain_request"},
        {"requestId", request_id},
        {"lineChars", last_turn_line.size()},
        {"suffixChars", last_suffix.size()},
        {"proactive", true},
        {"quietChoice", quiet_choice},
        {"events", chosen.size()},
        {"meal", held},
        {"nap", nap}},
       now);
  // Items that came back with the start are handled last, once active_reply is in place and the
  // page has seen the start they belong to.
  handle_reply_events(started.items, now);
}

}  // namespace quorin
