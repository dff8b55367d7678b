// The companion's picture collection: uploads and game rewards, each with its
// blob, inspection status, summary and description, at most one on the easel.
// The store touches no file itself: the owner hands it a clock and the blob
// save and remove operations, and persists `serialize` as images.json.
// Transport thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorin {

inline constexpr std::size_t kPictureByteLimit = 8388608;            // one upload or reward
inline constexpr std::size_t kUploadedPictureLimit = 100;            // uploads, rewards not counted
inline constexpr std::uint64_t kUploadedByteLimit = 134217728;       // all uploads together
inline constexpr std::size_t kPictureActionLimit = 256;
inline constexpr std::size_t kRewardSummaryUnits = 120;
inline constexpr std::size_t kRewardDescriptionUnits = 4000;

struct PictureRow {
  std::int64_t seq = 0;
  std::string id;  // "i" + (seq - 1)
  std::string mime;
  std::string status = "pending";  // "pending", "inspecting", "ready", "failed"
  std::string error;
  std::u16string summary;
  std::u16string description;
  double created = 0;  // wall-clock ms
  std::uint64_t bytes = 0;
  bool displayed = false;
};

struct PictureAward {
  std::string key;
  std::int64_t seq = 0;
};

struct PictureAction {
  std::int64_t seq = 0;
  std::string verb;  // "display" or "putaway"
};

// One easel command read from the human's words.
struct EaselCommand {
  std::string action;                   // "display", "putaway" or "N" (nothing to do)
  std::optional<std::string> argument;  // the picture id, with "display" and "putaway" only
  std::u16string prompt;                // an instruction for the reply, usually empty
};

class PictureStore {
 public:
  struct Callbacks {
    std::function<double()> clock;                                  // wall-clock ms
    std::function<void(std::int64_t, std::string_view)> save;       // writes a blob; throws on failure
    std::function<void(std::int64_t)> remove;                       // lets a blob go; never fails
  };

  // An empty, unparsable or non-object text gives an empty store. A row, award
  // or action of the wrong shape throws the JSON library's type error. Rows
  // saved "inspecting" come back "pending", and the next sequence number is
  // raised above every one present so an upload never lands on a stored blob.
  static PictureStore load(Callbacks callbacks, std::string_view text);
  // As load, but a text that is not empty and not a JSON object (or nests too deeply),
  // or whose "rows", "awards" or "actions" is not a list of objects, throws: the index
  // is damaged, not empty.
  static PictureStore load_file(Callbacks callbacks, std::string_view text);

  // A picture file of the images folder, found at start.
  struct FoundBlob {
    std::int64_t seq = 0;
    std::string mime;  // "" when the bytes are of no accepted picture type
    std::uint64_t bytes = 0;
    double created = 0;  // wall-clock ms
  };
  // Sequence numbers continue past every blob there is, listed or not, so an upload
  // never writes over a picture file.
  void number_past(const std::vector<FoundBlob>& blobs);
  // A lost index is rebuilt from the blobs: each picture of an accepted type that no row
  // holds comes back "pending" (to be inspected again), off the easel. The number of rows added.
  std::size_t adopt(const std::vector<FoundBlob>& blobs);

  // images.json: compact, keys in ascending order, always valid UTF-8.
  std::string serialize() const;
  // The page's list: one key-sorted object per row, newest first, "displayed" as 1 or 0.
  nlohmann::json list_json() const;

  // std::runtime_error "Use a JPEG, PNG or WebP image up to 8 MB.", "The picture
  // collection is full. Remove a picture first." or what `save` throws. The new
  // picture stands on the easel.
  std::string add(std::string_view bytes, std::string_view mime);
  // std::runtime_error "A picture reward needs a key and visual description." or
  // the upload's messages; a key already awarded shows that picture again.
  std::string add_reward(std::string_view key, std::string_view bytes, std::string_view mime,
                         std::u16string_view summary, std::u16string_view description);
  // std::runtime_error "Unknown picture".
  void display(std::string_view id);
  // Valid until the store next changes.
  const PictureRow* find(std::string_view id) const;
  void set_inspection(std::string_view id, std::string_view status, std::optional<std::u16string> summary,
                      std::optional<std::u16string> description, std::u16string_view error);
  void remove(std::string_view id);
  // Puts a picture on the easel ("display") or takes it down ("putaway"), when the
  // verb fits its state and `expected` names the picture displayed now (or none).
  // std::runtime_error "That picture action is no longer available." or "The
  // displayed picture changed during the action."; a refused action changes nothing.
  void run_action(std::string_view id, std::string_view verb, const std::optional<std::string>& expected);
  // Keeps next_seq, so ids are never reused.
  void clear();

  // Up to three pictures that are not on the easel, for a reply's context; empty when none.
  std::u16string stored_pictures_block() const;
  // The picture section for the human's words: a listing when they ask which
  // pictures exist, the evidence of at most two pictures they refer to, or empty.
  std::u16string picture_prompt(std::u16string_view words) const;
  // Words such as "show picture 3" or "clear the easel"; nothing for other words. Changes nothing.
  std::optional<EaselCommand> easel_command(std::u16string_view words) const;

  Callbacks callbacks;
  std::vector<PictureRow> rows;  // newest first
  std::int64_t next_seq = 1;
  std::vector<PictureAward> awards;
  std::vector<PictureAction> actions;

 private:
  void sort_rows();
  PictureRow* find_row(std::string_view id);
  bool is_reward(std::int64_t seq) const;
  void erase_row(std::size_t index);
};

// "image/jpeg", "image/png" or "image/webp" by a blob's first bytes; "" for anything else.
std::string picture_mime_of(std::string_view head);

// "i" followed by decimal digits names the picture with seq N + 1; nothing for any other text.
std::optional<std::int64_t> picture_seq(std::string_view id);
std::string picture_id(std::int64_t seq);

// The one verb a picture takes: "putaway" when displayed, else "display".
std::vector<std::string> picture_verbs(bool displayed);

// 0 to 9 for "zero" to "nine" exactly; -1 for any other text.
int number_word_value(std::u16string_view text);

// Every run of ECMAScript white space becomes one U+0020; nothing is trimmed.
std::u16string collapse_white_space(std::u16string_view text);

}  // namespace quorin
