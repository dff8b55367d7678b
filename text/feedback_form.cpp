/*
 * Decides whether normalised words have the shape of praise or scolding, and drops shapes that
 * turn out to be something else. feedback_form asks form_of for a shape first and runs the longer
 * chain in is_excluded only if there is one. The tests combine rules from the built-in tables with
 * the order tests of command_tests.h. The rule compiled here on first use is the only state the
 * file holds.
 */
#include "text/feedback_form.h"

#include "text/builtin_tables.h"
#include "text/command_tests.h"
#include "text/text_convert.h"

#include <array>

namespace quorin {

namespace {

const TextRule& go_after_rule() {
  static const TextRule rule = compile_js_rule(u"\\bgo after\\b", false);
  return rule;
}

bool any_matches(std::span<const TextRule> rules, std::u16string_view text) {
  for (const TextRule& rule : rules) {
    if (rule.test(text)) return true;
  }
  return false;
}

bool contains(std::u16string_view text, std::u16string_view part) { return text.find(part) != std::u16string_view::npos; }

int form_of(std::u16string_view n) {
  // The first test that matches decides, so words that fit both praise and scolding count as
  // praise. The two lead rules look at the opening only, hence their extra checks that no order
  // follows.
  if (praise_sentence_rule().test(n)) return kPraiseForm;
  if (praise_lead_rule().test(n) && !praise_then_command_rule().test(n) && !is_explicit_command(n)) return kPraiseForm;
  if (scold_sentence_rule().test(n)) return kScoldForm;
  if (scold_lead_rule().test(n) && !scold_then_command_rule().test(n) && !is_explicit_command(n)) return kScoldForm;
  // An insult alone is not enough; a dog word must be there to tie it to the companion.
  if (insult_sentence_rule().test(n) && dog_word_rule().test(n)) return kScoldForm;
  if (contains(n, u"do not do that") || contains(n, u"dont do that") || contains(n, u"don t do that")) return kScoldForm;
  if (stop_stealing_question_rule().test(n) || stop_stealing_rule().test(n) || no_behaviour_rule().test(n))
    return kScoldForm;
  if (n == u"no quorin") return kScoldForm;
  return kNoFeedback;
}

// The words without every leading and trailing "please".
std::u16string without_please(const std::vector<std::u16string_view>& words) {
  // If every word is "please", the first loop runs to the end, the second does not start, and the
  // range is empty.
  std::size_t first = 0;
  std::size_t end = words.size();
  while (first < end && words[first] == u"please") ++first;
  while (end > first && words[end - 1] == u"please") --end;
  return join_words(words, first, end);
}

// N without its opening words and name of the companion, or N when nothing is left.
std::u16string_view without_lead_in(std::u16string_view n) {
  std::u16string_view rest = n;
  const TextMatch lead = lead_in_rule().match(n);
  if (lead.matched) rest = trim_utf16(n.substr(lead.end()));
  return rest.empty() ? n : rest;
}

// ‘you have a torch’ is a remark about what the companion carries; ‘you have fun’,
// ‘you have to wait’ and ‘you have it can you drop it’ are not.
bool is_carrying_remark(std::u16string_view r) {
  if (question_word_rule().test(r) || doubt_rule().test(r)) return false;
  const TextMatch have = you_have_rule().match(r);
  if (!have.matched) return false;
  // Group 2 may have taken no part in the match; the object is then empty and the words are no
  // carrying remark.
  std::u16string_view object = have.has(2) ? r.substr(have.start(2), have.end(2) - have.start(2)) : std::u16string_view();
  const TextMatch tail = on_you_tail_rule().match(object);
  if (tail.matched) object = object.substr(0, tail.start());
  const TextMatch article = article_rule().match(object);
  if (article.matched) object = object.substr(article.end());
  object = trim_utf16(object);
  // Nothing is left when the object was only an article or the cut tail, so no carried thing was
  // named.
  if (object.empty()) return false;
  return !not_object_rule().test(object) && !can_you_rule().test(object) && !then_give_rule().test(object) &&
         !good_time_rule().test(object);
}

std::u16string replace_go_after(std::u16string_view n) {
  std::u16string out;
  std::size_t p = 0;
  while (p <= n.size()) {
    // A match is never empty, so p moves on each time. "go after it after lunch" becomes "go_after
    // it after lunch", which leaves only the second "after" as a word of its own.
    const TextMatch match = go_after_rule().match(n, p);
    if (!match.matched) break;
    out.append(n.substr(p, match.start() - p));
    out += u"go_after";
    p = match.end();
  }
  out.append(n.substr(p));
  return out;
}

std::size_t command_verb_count(std::u16string_view n) {
  std::size_t count = 0;
  for (std::u16string_view word : split_words(n)) {
    // Repeats count: a command verb said twice gives 2.
    if (command_verbs().contains(word)) ++count;
  }
  return count;
}

constexpr std::array<std::u16string_view, 9> kStoryRequests = {
    u"tell me a story", u"tell me a tale", u"tell a story", u"tell a tale", u"give me a story",
    u"tell me a legend", u"tell me a joke", u"make a joke", u"say something funny"};

bool is_excluded(std::u16string_view t, const NormalizedWords& words) {
  // Most rules read the normalised n, while clause_command_rule reads t, which still has the
  // punctuation as typed.
  const std::u16string_view n = words.text;
  if (feedback_exclusion_utterances().contains(words.text)) return true;
  // Taking off the outer "please" lets the phrase tables match a polite form without listing it.
  const std::u16string core = without_please(words.words);
  if (feedback_exclusion_phrases().contains(core) || feedback_exclusion_phrases2().contains(core)) return true;
  if (invocation_rule().test(n) || banish_rule().test(n) || acknowledgement_rule().test(n) ||
      if_you_say_so_rule().test(n))
    return true;

  const bool request = request_rule().test(n);
  const TextMatch desire = desire_rule().match(n);
  // The action is looked for only after the words of desire, so a verb before them does not count.
  if (desire.matched && !request && !clause_command_rule().test(t) && own_action_rule().test(n.substr(desire.end())))
    return true;
  if (!request && intention_rule().test(n) && intention_verb_rule().test(n)) return true;

  for (const DisclosureRule& disclosure : disclosure_rules()) {
    if (!disclosure.rule.test(n)) continue;
    // A warmth disclosure that is denied (‘i will never thank you’) is none.
    if (disclosure.kind == 0 || !any_matches(negated_warmth_rules(), n)) {
      if (!is_explicit_command(n) && !clause_command_rule().test(t) && !any_matches(help_request_rules(), n))
        return true;
    }
    // The first disclosure rule that matches settles the matter even when it did not exclude, so
    // the order of the table counts.
    break;
  }

  const std::u16string_view r = without_lead_in(n);
  if (is_carrying_remark(r)) return true;

  if (is_retraction(n)) return true;
  if (any_matches(idiom_rules(), n) || negated_guard_rule().test(n) || any_matches(help_request_rules(), n))
    return true;

  // "after" is tried only when no condition word is present. "go after" is masked first, because
  // there it means a chase and not a time to wait for.
  if (condition_word_rule().test(n)) {
    if (has_command_word(n)) return true;
  } else if (after_rule().test(replace_go_after(n)) && has_command_word(n)) {
    return true;
  }
  if (code_word_rule().test(n) && has_command_word(n)) return true;
  // One verb beside "and" or a sequence word is no chain of orders; at least two are needed.
  if ((sequence_rule().test(n) || (and_rule().test(n) && use_verb_rule().test(n))) && command_verb_count(n) > 1)
    return true;
  if (is_conditional_command(n)) return true;
  if (harm_verb_rule().test(n) &&
      (is_that_allowed_rule().test(n) || (no_wait_rule().test(n) && is_that_rule().test(n))))
    return true;
  // These two tests read r, so a greeting or the companion's name in front does not hide the
  // question.
  if (how_are_you_rule().test(r) || who_are_you_rule().test(r)) return true;
  for (std::u16string_view request_text : kStoryRequests) {
    if (contains(n, request_text)) return true;
  }
  return false;
}

}  // namespace

int feedback_form(std::u16string_view trimmed, const NormalizedWords& words) {
  // Text without words ends here, so the rules below have at least one word to look at.
  if (words.words.empty()) return kNoFeedback;
  const int form = form_of(words.text);
  if (form == kNoFeedback) return kNoFeedback;
  return is_excluded(trimmed, words) ? kNoFeedback : form;
}

}  // namespace quorin
