// The reply prompt: the sections of one reply's context, and its brain chat
// whose streamed text goes into a fresh mailbox.
#include "game/runtime/companion_runtime.h"

#include <cmath>

#include "conversation/turns/prompt_sections.h"
#include "game/world/live/utterance_evidence.h"
#include "game/world/reply_emotion_prompt.h"
#include "personality/emotion_list.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

// A name that is not in the list yields NaN. Any >= test against NaN is false, so a missing
// emotion reads as below a threshold.
double emotion_value(const EmotionList& list, std::u16string_view name) {
  const EmotionEntry* entry = find_emotion(list, name);
  return entry ? entry->value : std::nan("");
}

// A copy of a world value, re-read so that nested objects are key-sorted too.
nlohmann::json sorted_copy(const nlohmann::ordered_json* value) {
  if (!value) return nullptr;
  return nlohmann::json::parse(value->dump());
}

std::u16string status_line(const nlohmann::ordered_json& frozen) {
  const nlohmann::ordered_json* companion = member_object(&frozen, "companion");
  auto from_companion = [&](const char* key) -> nlohmann::json {
    if (!companion) return nullptr;
    auto it = companion->find(key);
    return it == companion->end() ? nlohmann::json(nullptr) : sorted_copy(&*it);
  };
  // nlohmann::json sorts its keys, so the dumped line runs action, combat, downed, following,
  // mode, puzzles whatever the order of the assignments below. A value the snapshot lacks appears
  // as null.
  nlohmann::json status = nlohmann::json::object();
  status["following"] = from_companion("isFollowing");
  status["mode"] = from_companion("bodyMode");
  status["action"] = from_companion("currentAction");
  auto puzzles = frozen.is_object() ? frozen.find("puzzles") : frozen.end();
  status["puzzles"] = frozen.is_object() && puzzles != frozen.end() ? sorted_copy(&*puzzles) : nlohmann::json(nullptr);
  status["combat"] = from_companion("isInCombat");
  status["downed"] = from_companion("isDowned");
  return utf8_to_utf16(std::string(catalog_text(25)) + status.dump() + "\n");
}

}  // namespace

// Sets up the parser, gathers the context sections and starts the brain chat. Nothing is spoken
// here: chat_result later drains the mailbox and finishes the reply. The context is kept in
// reply_context because start_repair sends it again.
void CompanionRuntime::generate_reply(Active& reply, std::u16string_view words, double) {
  const bool companion_game = game_id == "quorin_web";
  const bool event_reply = reply.source && *reply.source == "event";
  const bool scene_reply = scene_line(reply.cue) != nullptr;
  const bool speech_only =
      companion_game && (event_reply || !reply.note.empty() || reply.status_question || reply.praise);

  reply.parser = make_reply();
  // Gates the repair of action plans later on: chat_result recovers a valid action prefix, and
  // finish tests how the steps bind, for a repairable reply alone.
  reply.repairable = companion_game && !plan_first && !event_reply && !reply.status_question && reply.note.empty() &&
                     !reply.praise;

  CachedMemoryStore& memory = deps.conversation->memory_store();
  const std::u16string recall = memory.recall_backstory(words);
  if (!recall.empty()) deps.conversation->persist_memory();

  const nlohmann::ordered_json* frozen = reply.turn && reply.turn->snapshot ? reply.turn->snapshot->world.get() : nullptr;
  const std::u16string status = reply.status_question && frozen ? status_line(*frozen) : std::u16string();
  const std::u16string office =
      plan_first && reply.note.empty() && !event_reply ? std::u16string(catalog_text16(131)) : std::u16string();

  std::u16string mood;
  // The order of these branches matters. A betrayed companion protests unless the reply answers an
  // event, replies with a note or without social state get just the feedback text, and the emotion
  // sections are left for ordinary turns.
  if (was_betrayed && !event_reply) {
    mood = catalog_text16(26);
    mood += trust_broken ? u"Beg them to stop." : u"Ask them to stop hurting you.";
    mood += u"\n";
    if (words.size() <= kProtestEchoUnits) {
      mood += u"HUMAN\n";
      mood += words;
      mood += u"\n";
    }
  } else if (!social || (was_betrayed && event_reply) || (event_reply || !reply.note.empty())) {
    mood = feedback_reaction_text(reply.feedback ? std::u16string_view(reply.feedback->kind) : std::u16string_view());
  } else if (companion_game && (reply.status_question || is_pointing_question(words) || reply.pointing_followup)) {
    mood = u"\nCURRENT EMOTIONS\n";
    mood += describe_emotions(emotions);
    mood += u". ";
    // One of the two emotions is enough: trust 0.2 with affection 0.6 gives a close bond, while
    // 0.5 for both gives a guarded one.
    const bool close = emotion_value(emotions, u"trust") >= 0.55 || emotion_value(emotions, u"affection") >= 0.55;
    mood += close ? u"Close bond." : u"Guarded bond.";
    mood += u"\n";
  } else {
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    const json sorted = emotions_json();
    for (auto it = sorted.begin(); it != sorted.end(); ++it) values[it.key()] = *it;
    std::optional<std::string> kind;
    if (reply.feedback) kind = utf16_to_utf8(reply.feedback->kind);
    mood = reply_emotion_prompt(words, frozen, &values, kind);
  }

  std::u16string scene_emotions;
  if (scene_reply) {
    scene_emotions = u"\nCURRENT EMOTIONS\n";
    scene_emotions += describe_emotions(emotions);
    scene_emotions += u". Express these feelings naturally in your own words.\n";
  }

  const std::u16string arrival_note = visit ? utf8_to_utf16(visit->arrival_note()) : std::u16string();
  // The turn's context is sent in chat.turn, so a recall already found there is not added to the
  // context a second time.
  const bool recall_in_context = !recall.empty() && reply.turn && reply.turn->context.find(recall) != std::u16string::npos;

  std::u16string context = arrival_note;
  if (!recall.empty() && !recall_in_context) context += recall;
  if (reply.turn) {
    context += utterance_evidence(*reply.turn, words, reply.pointing_followup);
    context += turn_notes(*reply.turn);
  }
  context += mood;
  context += scene_emotions;
  context += status;
  context += office;
  context += reply.note;
  reply.reply_context = context;

  brain::Chat chat;
  chat.turn = (reply.turn ? utf16_to_utf8(reply.turn->context) : std::string()) + "HUMAN\n" + utf16_to_utf8(words);
  chat.context = utf16_to_utf8(reply.reply_context);
  chat.note = utf16_to_utf8(recall);
  // A temperature set on the reply wins. Without one, a reply with a note or from a betrayed
  // companion gets 0.5 and an ordinary one 0.2.
  if (reply.temperature) {
    chat.temperature = *reply.temperature;
  } else if (!reply.note.empty() || was_betrayed) {
    chat.temperature = 0.5;
  } else {
    chat.temperature = 0.2;
  }
  chat.top_p = 0.95;
  // The conditional applies to the whole || chain: a status question, a scene line or a
  // companion-game note gets 96 tokens, anything else 240.
  chat.max_tokens = reply.status_question || scene_reply || (!reply.note.empty() && companion_game) ? 96 : 240;
  chat.keep = true;
  chat.act_first = plan_first;
  chat.act_check = speech_only;
  chat.act_always = true;
  chat.fixed_seed = false;

  // The mailbox is replaced before the chat starts, so text still arriving for an earlier chat
  // cannot mix with this reply.
  mailbox = new_mailbox();
  reply.chat_ticket = deps.conversation->brain_chat(std::move(chat), mailbox_callback(mailbox, true));
  // Ticket 0 means that no chat was started. The reply stays active and marked as waiting, and its
  // id and words are stored for a retry; cancel_assistant clears that id.
  if (reply.chat_ticket == 0) {
    reply.awaiting_reply = true;
    reply.fast_reply = false;
    reply.repairing = false;
    retry_request_id = reply.request_id;
    retry_text = std::u16string(words);
  }
}

}  // namespace quorin::game
