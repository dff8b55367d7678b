// The streamed reply as it arrives: each item goes to the speech controller
// first, then becomes page messages, life and plan records, the companion's
// experience and the heard-conversation record.
#include "conversation/host/conversation.h"
#include "conversation/turns/action_plan.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

// How many replies keep their plan in reply_plans; the oldest goes first.
constexpr std::size_t kReplyPlanLimit = 64;
constexpr double kNapAnnouncementMs = 8000;

// Skips low surrogates, so a surrogate pair counts once: a letter followed by an emoji outside the
// basic plane is three units but two code points.
std::uint64_t code_points(std::u16string_view text) {
  std::uint64_t count = 0;
  for (const char16_t unit : text) count += !(unit >= 0xDC00 && unit <= 0xDFFF);
  return count;
}

// The limit counts UTF-16 units, not characters; a shorter text is returned whole.
std::u16string first_units(std::u16string_view text, std::size_t limit) {
  return std::u16string(text.substr(0, std::min(limit, text.size())));
}

// Code 0 keeps the current tone, so the result may point into the caller's text and must not
// outlive it. Unknown codes become neutral.
std::u16string_view tone_word(std::uint32_t code, std::u16string_view current) {
  switch (code) {
    case 0: return current;
    case 1: return u"neutral";
    case 2: return u"annoyed";
    case 3: return u"angry";
    case 4: return u"happy";
    case 5: return u"playful";
    case 6: return u"quiet";
    default: return u"neutral";
  }
}

}  // namespace

nlohmann::ordered_json Conversation::parse_action_plan(const JarPlan& plan) const { return action_plan_json(plan); }

void Conversation::feed_speech(const ResponseItem& item) {
  pocket::Policy::Options style;
  if (active_reply) {
    // The first chunk settles the style for the whole reply, so the voice does not change between
    // its chunks. Items before that chunk go out with default options.
    if (item.kind == kItemChunk && !active_reply->speech_style) {
      const ToneGuess guess = infer_reply_tone(tone_word(item.tone, speech_tone), item.text, tone_words);
      pocket::Policy::Options chosen;
      chosen.style = utf16_to_utf8(guess.tone);
      if (guess.emotion) chosen.emotion = utf16_to_utf8(*guess.emotion);
      chosen.intensity = guess.intensity;
      active_reply->speech_style = std::move(chosen);
    }
    if (active_reply->speech_style) style = *active_reply->speech_style;
  }
  // While anything waits, new items must queue behind it even if speech is free again; otherwise a
  // later chunk could overtake an earlier one.
  if (!speech_backlog.empty()) {
    speech_backlog.push_back(item);
    return;
  }
  if (speech->on_reply_event(item, style) == pocket::ResponseSpeech::kBusy) speech_backlog.push_back(item);
}

// The turn line and context come from members rather than from prompt, so they must already belong
// to this reply when this is called.
brain::Chat Conversation::reply_chat(const ReplyPrompt& prompt, const std::string& request_id) const {
  brain::Chat chat;
  chat.turn = last_turn_line;
  chat.context = last_suffix;
  chat.note = utf16_to_utf8(prompt.extra);
  chat.reply_key = request_id;
  chat.temperature = config.chat_temperature;
  chat.top_p = config.chat_top_p;
  chat.max_tokens = prompt.max_tokens;
  chat.keep = prompt.flag;
  chat.act_always = in_game;
  return chat;
}

std::optional<ActiveReply> Conversation::started_reply(const brain::Started& started, const std::string& request_id,
                                                       std::string source, double now) {
  // Either an error text or a zero ticket is a refusal. The page is told under the request id, and
  // the caller gets no reply to make active.
  if (!started.error.empty() || started.ticket == 0) {
    const std::string error = started.error.empty() ? std::string(kBrainRefusedText) : started.error;
    log_line("Native preview: brain refused a reply: " + error + "\n");
    send({{"type", "assistant_error"}, {"requestId", request_id}, {"message", error}}, now);
    return std::nullopt;
  }
  ActiveReply reply;
  // Two ids are kept: the brain's stream id, and the request id that the page messages carry as
  // requestId.
  reply.stream_id = started.request_id;
  reply.speech_stream = started.request_id;
  reply.reply_id = request_id;
  reply.source = std::move(source);
  reply.requested_at = now;
  return reply;
}

void Conversation::handle_reply_events(const std::vector<ResponseItem>& items, double now) {
  for (const ResponseItem& item : items) {
    // A held reply stores its items instead of speaking or showing them. The three ending kinds
    // still reach speech at once, but skip the page handling below.
    if (active_reply && active_reply->held) {
      if (item.kind == kItemUnfinished || item.kind == kItemClosing || item.kind == kItemClosed) {
        feed_speech(item);
      } else {
        active_reply->held_items.push_back(item);
        // Noted already while held, since the stored item itself is not handled yet.
        if (item.kind == kItemDone) active_reply->done_received = true;
      }
      continue;
    }
    if (active_reply && active_reply->nap_announcement && (item.kind == kItemDelta || item.kind == kItemChunk)) {
      const bool asleep_now = has_asleep_mood(state_text);
      // The announcement is worth saying only while the state is still asleep and sound begins
      // within 8 s; once audio has started, the time limit no longer applies. Aborting also leaves
      // the rest of this batch unhandled.
      if (!asleep_now || (active_reply->first_audio_at < 0 && now - active_reply->announce_at >= kNapAnnouncementMs)) {
        abort_reply("nap announcement no longer timely", false, false, 0, now);
        return;
      }
    }
    feed_speech(item);
    // Speech gets items even when no reply is active; everything below needs one.
    if (!active_reply) continue;
    ActiveReply& reply = *active_reply;
    if (item.kind == kItemChunk) {
      // A sequence number far beyond the segments spoken so far is a broken item, not a reason to allocate.
      if (item.index < kResponseTextLimit) {
        // Indexes may skip ahead: with one segment present, index 3 grows the list to four and
        // leaves 1 and 2 empty. Chunks sharing an index add up their code points.
        if (reply.segments.size() <= item.index) reply.segments.resize(item.index + 1);
        reply.segments[item.index].first += code_points(item.text);
      }
    }
    switch (item.kind) {
      case kItemDelta:
        send({{"type", "assistant_delta"},
              {"requestId", reply.reply_id},
              {"delta", utf16_to_utf8(item.text)},
              {"text", utf16_to_utf8(item.whole_text)}},
             now);
        break;
      case kItemPlanError:
        send({{"type", "assistant_error"}, {"requestId", reply.reply_id}, {"kind", "plan"}, {"message", utf16_to_utf8(item.text)}},
             now);
        break;
      case kItemStop:
        life.cancel_wants();
        // Without a data folder there is nowhere to save, so nothing is marked for saving; the
        // same test guards the other dirty flags here.
        if (!config.data_dir.empty()) life_dirty = true;
        break;
      case kItemWants: {
        std::vector<life::JarAct> acts;
        for (const JarWant& want : item.wants) {
          acts.push_back({utf16_to_utf8(want.code), utf16_to_utf8(want.target), utf16_to_utf8(want.purpose)});
        }
        life.accept_act(acts, reply.answered_turn, state_text);
        if (!config.data_dir.empty()) life_dirty = true;
        break;
      }
      case kItemPlan:
        if (item.plan) {
          // The life state reads the plan with its keys in sorted order.
          const Json sorted = Json::parse(
              parse_action_plan(*item.plan).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
          // Json sorts its keys and ordered_json keeps the order it reads, so parsing the sorted
          // dump carries the sorted order over.
          life.run_autonomous_rule(reply.reply_id, nlohmann::ordered_json::parse(sorted.dump()), item.had_words);
          if (!config.data_dir.empty()) life_dirty = true;
          ReplyPlan record{item.plan->action, item.plan->target, item.had_words, reply.trigger_event};
          // A second plan for the same reply replaces the record without a second place in the
          // order list, so each id is listed once and the 65th reply drops the oldest.
          const auto [it, inserted] = reply_plans.insert_or_assign(reply.reply_id, std::move(record));
          if (inserted) reply_plan_order.push_back(reply.reply_id);
          while (reply_plans.size() > kReplyPlanLimit && !reply_plan_order.empty()) {
            reply_plans.erase(reply_plan_order.front());
            reply_plan_order.pop_front();
          }
        }
        break;
      case kItemAct:
        if (item.plan) {
          // Action N leaves acted unset, though the page still receives the message.
          if (item.plan->action != u"N") reply.acted = true;
          nlohmann::ordered_json act = parse_action_plan(*item.plan);
          Json message = Json::parse(act.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
          message["type"] = "act";
          message["requestId"] = reply.reply_id;
          send(std::move(message), now);
        }
        break;
      // Ends the text, not the reply: active_reply stays set until a completed or closing item
      // resets it.
      case kItemDone: {
        reply.done_received = true;
        if (!item.text.empty()) {
          last_reply_text = item.text;
          pending_heard = PendingHeard{reply.reply_id,  reply.source,      reply.human_words,  item.text,
                                       reply.calm_return, reply.angry_return, reply.return_context};
          // Only an answer to human words becomes an experience and opens a wait for a
          // continuation.
          if (!reply.human_words.empty()) {
            const std::u16string line =
                u"Human: " + first_units(reply.human_words, 110) + u"\nQuorin: " + first_units(item.text, 90);
            const std::u16string turn = utf8_to_utf16(reply.answered_turn);
            emotion_state.note_experience(turn, line, now);
            personality.append_experience(turn, u"conversation", line, wall_time_of(now));
            if (!config.data_dir.empty()) personality_dirty = true;
            ContinuationWait wait;
            wait.request_id = reply.reply_id;
            // The transcript is the turns heard earlier followed by this exchange, oldest first.
            for (const HeardTurn& heard : heard_turns) wait.turns.push_back({heard.role, heard.words});
            wait.turns.push_back({u"human", first_units(reply.human_words, 1200)});
            wait.turns.push_back({u"dog", item.text});
            // A JSON object built by hand: both parts give memory, a comma, then displayedPicture;
            // with neither it is an empty object.
            std::u16string context;
            if (!reply.memory_text.empty()) {
              context += u"\"memory\":" + json_quote_utf16(first_units(reply.memory_text, 1200));
            }
            for (const PictureRow& row : pictures.rows) {
              // Only the first displayed picture that is ready is described.
              if (!row.displayed || row.status != "ready") continue;
              if (!context.empty()) context += u",";
              context += u"\"displayedPicture\":" + json_quote_utf16(first_units(row.summary, 400));
              break;
            }
            wait.context = u"{" + context + u"}";
            const std::string reply_id = reply.reply_id;
            // The earlier wait is cancelled before the new one is stored, so the cancellation
            // cannot hit the new one. The id was copied beforehand, because reply refers into
            // active_reply.
            cancel_continuation("new reply", now);
            wait.request_id = reply_id;
            continuation_wait = std::move(wait);
          }
        }
        // Checked again after the cancellation. From here the code reads active_reply itself,
        // since the reference would dangle if the reply had ended.
        if (!active_reply) break;
        // Nothing said and nothing done: the page still learns the turn is over.
        if (item.text.empty() && !item.plan) {
          send({{"type", "assistant_error"}, {"requestId", active_reply->reply_id}, {"message", kUnusableReplyText}},
               now);
        }
        // Stays null when the reply carried no plan, so the page always finds the act key.
        Json act = nullptr;
        if (item.plan) {
          act = Json::parse(parse_action_plan(*item.plan).dump(-1, ' ', false,
                                                                nlohmann::ordered_json::error_handler_t::replace));
        }
        send({{"type", "assistant_done"},
              {"requestId", active_reply->reply_id},
              {"source", active_reply->source},
              {"text", utf16_to_utf8(item.text)},
              {"act", std::move(act)}},
             now);
        break;
      }
      case kItemClosing:
      case kItemClosed:
        // Keeps the page from being told of the same abort twice.
        if (reply.abort_sent) break;
        reply.abort_sent = true;
        brain_closed_reply = reply.reply_id;
        send({{"type", "assistant_abort"}, {"requestId", reply.reply_id}, {"reason", "response"}}, now);
        send({{"type", "playback_stop"}, {"reason", "response"}}, now);
        // Must come last, as the messages above still read the id through reply.
        active_reply.reset();
        break;
      case kItemCompleted:
        // Scripted replies are not recorded as heard. The record stays until prefill_upkeep gets a
        // result with reply_marked set.
        if (!reply.scripted) heard_reply = std::make_pair(reply.reply_id, 1.0);
        send({{"type", "assistant_complete"}, {"requestId", reply.reply_id}}, now);
        active_reply.reset();
        break;
      default:
        break;
    }
  }
}

}  // namespace quorin
