// Easel commands read from the human's words without the language model.
#include <array>

#include "conversation/pictures/picture_store.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin {
namespace {

struct EaselRules {
  TextRule trailing_punctuation{u"[.!?]+\\z", false, false};
  TextRule address{u"^(?:hey[ ,]+)?quorin[,.! ]+", false, false};
  TextRule polite{u"^(?:please[, ]+)?(?:(?:can|could|would|will) you )?(?:please[, ]+)?", false, false};
  TextRule trailing_tags{u"(?:[, ]+(?:please|quorin)){1,2}\\z", false, false};
  TextRule clear{u"^clear (?:the|that|this) easel(?: for me)?\\z", false, false};
  TextRule take_down{u"^(?:take (.+) down|take down (.+)|put (.+) away|put away (.+))\\z", false, false};
  TextRule put_up{u"^(?:(?:display|show|hang) (.+)|put (.+) (?:back|up))\\z", false, false};
  TextRule numbered{u"^(?:(?:image|picture|photo) )?i?(\\d+)\\z", false, false};
  TextRule number_word{u"^(?:image|picture|photo) (zero|one|two|three|four|five|six|seven|eight|nine)\\z", false, false};
  TextRule this_picture{u"^(?:the |that |this )?(?:picture|photo|image)\\z", false, false};
  TextRule named_picture{u"^(?:the )?([a-z]+) (?:picture|photo|image)\\z", false, false};
};

const EaselRules& rules() {
  static const EaselRules built;
  return built;
}

std::u16string remove_match(const TextRule& rule, std::u16string text) {
  const TextMatch match = rule.match(text, 0);
  if (match.matched) text.erase(match.start(), match.end() - match.start());
  return text;
}

std::u16string group_text(std::u16string_view text, const TextMatch& match, std::size_t group) {
  return std::u16string(text.substr(match.start(group), match.end(group) - match.start(group)));
}

// The object phrase: the first capture that is set.
std::u16string first_capture(std::u16string_view text, const TextMatch& match, std::size_t groups) {
  for (std::size_t g = 1; g <= groups; ++g) {
    if (match.has(g)) return group_text(text, match, g);
  }
  return {};
}

EaselCommand nothing(std::u16string prompt = {}) { return EaselCommand{"N", std::nullopt, std::move(prompt)}; }

}  // namespace

int number_word_value(std::u16string_view text) {
  static constexpr std::array<std::u16string_view, 10> words = {u"zero", u"one", u"two",   u"three", u"four",
                                                                u"five", u"six", u"seven", u"eight", u"nine"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (text == words[i]) return static_cast<int>(i);
  }
  return -1;
}

std::optional<EaselCommand> PictureStore::easel_command(std::u16string_view words) const {
  const EaselRules& r = rules();
  std::u16string text = collapse_white_space(lowercase(trim_utf16(words)));
  text = remove_match(r.trailing_punctuation, std::move(text));
  text = remove_match(r.address, std::move(text));
  text = remove_match(r.polite, std::move(text));
  text = remove_match(r.trailing_tags, std::move(text));

  const PictureRow* displayed = nullptr;
  for (const PictureRow& row : rows) {
    if (row.displayed) {
      displayed = &row;
      break;
    }
  }
  if (r.clear.test(text)) {
    if (displayed) return EaselCommand{"putaway", displayed->id, {}};
    return nothing();
  }
  std::string verb;
  std::u16string object;
  if (const TextMatch down = r.take_down.match(text, 0); down.matched) {
    verb = "putaway";
    object = first_capture(text, down, 4);
  } else if (const TextMatch up = r.put_up.match(text, 0); up.matched) {
    verb = "display";
    object = first_capture(text, up, 2);
  } else {
    return std::nullopt;
  }

  std::optional<std::string> id;
  if (const TextMatch numbered = r.numbered.match(object, 0); numbered.matched) {
    id = "i" + utf16_to_utf8(group_text(object, numbered, 1));
  } else if (const TextMatch word = r.number_word.match(object, 0); word.matched) {
    id = "i" + std::to_string(number_word_value(group_text(object, word, 1)));
  } else if (r.this_picture.test(object)) {
    if (verb == "putaway") {
      if (displayed) id = displayed->id;
    } else {
      const PictureRow* only = nullptr;
      std::size_t count = 0;
      for (const PictureRow& row : rows) {
        if (row.displayed) continue;
        ++count;
        only = &row;
      }
      if (count > 1) return nothing(u"Ask which picture to display.");
      if (count == 1) id = only->id;
    }
  } else if (const TextMatch named = r.named_picture.match(object, 0); named.matched) {
    const std::u16string name = group_text(object, named, 1);
    if (name != u"that" && name != u"this" && name != u"another" && name != u"other") {
      // The word is [a-z]+ only, so it is safe inside the rule.
      const TextRule whole_word(u"\\b" + name + u"\\b", true, false);
      const PictureRow* found = nullptr;
      std::size_t count = 0;
      for (const PictureRow& row : rows) {
        if (!whole_word.test(row.summary)) continue;
        ++count;
        found = &row;
      }
      if (count == 1) id = found->id;
    }
  } else {
    return std::nullopt;
  }

  if (!id) return nothing();
  const std::optional<std::int64_t> seq = picture_seq(*id);
  for (const PictureRow& row : rows) {
    if (!seq || row.seq != *seq) continue;
    // A displayed picture can only be put away, any other only displayed.
    if ((verb == "putaway") == row.displayed) return EaselCommand{verb, *id, {}};
    break;
  }
  return nothing();
}

}  // namespace quorin
