/*
 * Looks up how a kind of event is treated and puts together the cue for a reply. The event queue
 * reads the table through event_kind() to group, hold back, rank and expire events.
 * describe_interaction() takes the gathered facts and appends texts in a fixed order, from the
 * return and waking through sounds, greeting, touch and feedback to memories and pictures, and
 * several of these can stand in one cue. The table, welcome texts and rules are built at first use
 * and never change, so references to them stay valid.
 */
#include "conversation/turns/event_kinds.h"

#include <algorithm>

#include "text/builtin_texts.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin {
namespace {

// Must equal the number of texts welcome_focus_texts() builds, 1 + 4 + 1 + 8 = 14, because it
// bounds the index taken from greeting_angle; a larger value would read past the vector.
constexpr std::size_t kWelcomeCount = 14;

struct Rules {
  TextRule kidnap{std::u16string_view(u"kidnap"), true, false};
  // The whole answer must be an agreement: "sure!" matches and "sure, but why" does not, since
  // only dots, exclamation marks and white space may follow.
  TextRule agreement{std::u16string_view(
                         u"^(?:yes|yeah|yep|sure|ok(?:ay)?|fine|alright|all right|go on|please do|tell me|let['\\x{2019}]?s "
                         u"hear it|sounds good)[.!\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
                         u"\\x{202f}\\x{205f}\\x{3000}\\x{feff}]*\\z"),
                     true, false};
};

const Rules& rules() {
  static const Rules built;
  return built;
}

// The columns follow EventKind, so "touch.slapped" may interrupt, is held back for 6 seconds after
// a mention, waits at most 15 seconds and has priority 3. Kinds with the same group and target
// share one repeat window and one waiting entry, unless the event brings its own key: a bark just
// mentioned holds back a meow. Rows with reply false still enter the queue's history.
const std::vector<EventKind>& kind_table() {
  static const std::vector<EventKind> table = {
      {u"image.ready", true, false, 15000, u"picture", 60000, 2},
      {u"ribbon.offered", true, false, 20000, u"ribbon", 15000, 1},
      {u"ribbon.withdrawn", false, false, 10000, u"", 30000, 1},
      {u"snack.thrown", true, false, 10000, u"snack", 15000, 1},
      {u"bowl.filled", true, false, 10000, u"bowl", 60000, 1},
      {u"shadow.revealed", false, false, 10000, u"", 30000, 1},
      {u"touch.stroked", true, true, 20000, u"touch-stroke", 15000, 1},
      {u"touch.slapped", true, true, 6000, u"touch-slap", 15000, 3},
      {u"sound.whistle", true, false, 12000, u"whistle", 10000, 2},
      {u"sound.clap", true, false, 12000, u"clap", 10000, 2},
      {u"sound.burp", true, false, 20000, u"burp", 10000, 1},
      {u"sound.siren", true, false, 60000, u"siren", 10000, 1},
      {u"sound.bark", true, false, 32000, u"nearby-animal", 10000, 1},
      {u"sound.meow", true, false, 32000, u"nearby-animal", 10000, 1},
      {u"sound.fart", true, false, 20000, u"fart", 10000, 1},
      {u"music.started", true, false, 60000, u"music", 12000, 1},
      {u"music.stopped", false, false, 10000, u"", 30000, 1},
      {u"music.woke", true, false, 0, u"music-wake", 10000, 2},
      {u"sound.woke", true, false, 0, u"sound-wake", 10000, 2},
      {u"sleep.announce", true, false, 60000, u"sleep-announcement", 8000, 1},
      {u"meal.comment", true, false, 120000, u"meal-comment", 30000, 1},
      {u"meal.finished", false, false, 10000, u"", 30000, 1},
      {u"balloon.popped", true, true, 0, u"balloon-pop", 15000, 3},
      {u"fart.comment", true, false, 480000, u"fart-comment", 30000, 1},
      {u"human.returned", true, false, 300000, u"return", 60000, 2},
      {u"social.quiet", true, false, 170000, u"attention", 10000, 0},
      {u"idle.opportunity", true, false, 35000, u"idle", 8000, 0},
      {u"ball.kicked", true, false, 4000, u"ball-motion", 20000, 2},
      {u"ball.followup", true, false, 10000, u"ball-followup", 20000, 0},
      {u"lighting.changed", true, false, 10000, u"lighting", 15000, 1},
      {u"ball.settled", false, false, 10000, u"", 30000, 1},
      {u"world.notice", true, false, 30000, u"ambient", 30000, 1},
      {u"action.started", false, false, 10000, u"", 30000, 1},
      {u"action.queued", false, false, 10000, u"", 30000, 1},
      {u"action.completed", false, false, 10000, u"", 30000, 1},
      {u"action.cancelled", false, false, 10000, u"", 30000, 1},
      {u"action.failed", true, false, 0, u"action-failure", 15000, 3},
      {u"action.rejected", true, false, 0, u"action-failure", 15000, 3},
  };
  return table;
}

bool has_kind(const InteractionFacts& facts, std::u16string_view kind) {
  return std::find(facts.kinds.begin(), facts.kinds.end(), kind) != facts.kinds.end();
}

std::u16string_view catalog(std::size_t index) { return catalog_text16(index); }

}  // namespace

// An unknown kind gets the member defaults: it earns a reply, has a 10 second repeat window, lasts
// 30 seconds and has priority 1. The fallback's own name is empty, so callers must keep using the
// name they asked for.
const EventKind& event_kind(std::u16string_view kind) {
  static const EventKind fallback{};
  for (const EventKind& row : kind_table()) {
    if (row.kind == kind) return row;
  }
  return fallback;
}

bool is_object_event(std::u16string_view kind) {
  return kind == u"snack.thrown" || kind == u"ball.kicked" || kind == u"bowl.filled";
}

const std::vector<std::u16string>& welcome_focus_texts() {
  static const std::vector<std::u16string> texts = [] {
    std::vector<std::u16string> out;
    out.emplace_back(u"Enjoy their return with understated warmth.");
    // Position matters, as greeting_angle is an index into this list: texts 93 to 96 take places 1
    // to 4, the accomplice line place 5, and texts 97 to 104 places 6 to 13.
    for (std::size_t i = 93; i <= 96; ++i) out.emplace_back(catalog_text16(i));
    out.emplace_back(u"Welcome your accomplice back with mischievous enthusiasm.");
    for (std::size_t i = 97; i <= 104; ++i) out.emplace_back(catalog_text16(i));
    return out;
  }();
  return texts;
}

InteractionWording describe_interaction(const InteractionFacts& f) {
  const Rules& r = rules();
  std::u16string cue;
  // The first return fact that holds wins: a betrayal hides a prompt, and a prompt hides the angry
  // and calm texts.
  if (f.return_betrayal) {
    cue += catalog(107);
  } else if (f.return_prompt) {
    cue += *f.return_prompt;
  } else if (f.return_angry) {
    cue += catalog(105);
  } else if (f.return_calm) {
    cue += catalog(106);
  }
  if (f.wake_outcome == kWoken) cue += catalog(f.typed ? 132 : 118);
  if (has_kind(f, u"music.woke") || has_kind(f, u"sound.woke")) cue += catalog(119);
  if (has_kind(f, u"balloon.popped")) cue += catalog(120);
  if (f.asleep_announcement) cue += catalog(121);
  if (has_kind(f, u"sound.siren")) cue += catalog(122);
  // One animal remark per cue: the loop stops at the first bark or meow, so with both present
  // their order in kinds decides.
  for (const std::u16string& kind : f.kinds) {
    if (kind != u"sound.bark" && kind != u"sound.meow") continue;
    cue += u"You heard ";
    cue += kind == u"sound.meow" ? u"meowing: a dry feline joke could fit"
                                 : u"barking: a cheeky joke about canine company could fit";
    cue += catalog(123);
    break;
  }
  if (has_kind(f, u"fart.comment")) cue += catalog(124);
  if (has_kind(f, u"human.returned") && !f.return_prompt && !f.return_angry && !f.return_calm) {
    const std::vector<std::u16string>& focuses = welcome_focus_texts();
    std::u16string_view focus = focuses[0];
    bool kidnapping = false;
    // An angle of 5 picks the accomplice text; a missing one, -1 or 14 leaves the first text in
    // place and kidnapping false.
    if (f.greeting_angle && *f.greeting_angle >= 0 && static_cast<std::size_t>(*f.greeting_angle) < kWelcomeCount &&
        !focuses[static_cast<std::size_t>(*f.greeting_angle)].empty()) {
      focus = focuses[static_cast<std::size_t>(*f.greeting_angle)];
      kidnapping = r.kidnap.match(focus, 0).matched;
    }
    cue += catalog(125);
    cue += focus;
    cue += u" Make that focus the substance of your welcome. ";
    cue += catalog(kidnapping ? 126 : 127);
    cue += catalog(128);
  }
  if (has_kind(f, u"touch.slapped")) cue += catalog(129);
  cue += feedback_reaction_text(f.feedback);
  const std::u16string_view words = trim_utf16(f.words);
  const std::u16string_view last = trim_utf16(f.last_said);
  if (!f.no_answer_cue && !words.empty() && !last.empty() && last.back() == u'?') {
    cue += catalog(r.agreement.match(words, 0).matched ? 112 : 113);
  }
  cue += f.recalled_past;
  if (!f.recalled_past.empty()) cue += catalog(117);
  cue += f.related_memories;
  cue += f.use_picture_text ? f.picture_text : f.image_observations;

  InteractionWording out;
  out.cue_text = std::move(cue);
  out.context_text = f.recalled_past + f.related_memories;
  if (f.extra_context) out.context_text += u"\n" + *f.extra_context;
  out.speak = !f.act_only && !f.meal_preparing && !f.asleep_announcement;
  // act_only silences the reply and also cuts its limit from 120 to 32 tokens; the meal and sleep
  // flags silence it but leave 120.
  out.max_reply_tokens = f.act_only ? 32 : 120;
  return out;
}

}  // namespace quorin
