/*
 * Holds the picture collection in memory, changes it, and converts it to and from JSON text. Two
 * pieces of state tie the methods together: `rows`, which sort_rows keeps in descending seq order,
 * and `next_seq`, the number the next new picture takes. A picture's id is computed from its seq,
 * and its blob is saved and removed through the callbacks under that same seq. After a load,
 * number_past or adopt has to see the blobs on disk before the first add, or a new picture could
 * take the number of a blob that no row lists.
 */
#include "conversation/pictures/picture_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "text/json_values.h"
#include "text/state_shape.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

constexpr const char16_t* kAwaitingSummary = u"picture awaiting inspection";

using Json = nlohmann::json;

constexpr const char* kBadPicture = "Use a JPEG, PNG or WebP image up to 8 MB.";
constexpr const char* kFull = "The picture collection is full. Remove a picture first.";
constexpr const char* kBadReward = "A picture reward needs a key and visual description.";
constexpr const char* kUnknown = "Unknown picture";
constexpr std::size_t kBlockSummaryUnits = 70;
constexpr std::size_t kBlockEntries = 3;

// The type is the one the caller states; the bytes themselves are checked only for being present
// and within the size limit.
bool accepted_picture(std::string_view bytes, std::string_view mime) {
  const bool type = mime == "image/jpeg" || mime == "image/png" || mime == "image/webp";
  return type && !bytes.empty() && bytes.size() <= kPictureByteLimit;
}

// A stored number truncated toward zero; out-of-range values saturate, NaN gives 0.
std::int64_t to_int64(double value) {
  if (std::isnan(value)) return 0;
  // The literal rounds to 2^63 as a double, the first value that does not fit, so `>=` is needed:
  // casting an out-of-range double is undefined behaviour.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t to_uint64(double value) {
  // Negative values become 0, so a byte count below zero in the file reads as an empty picture.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// A number member read strictly: absent gives the fallback, another type the library's type error.
double number_member(const Json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
  return it->get<double>();
}

// Integers are read as integers rather than through a double, which would round values above 2^53
// and could make two sequence numbers equal.
std::int64_t seq_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  // The library counts unsigned numbers as integers too, so they are excluded here and get the
  // saturating conversion below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const std::uint64_t value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
  }
  return to_int64(it->get<double>());
}

std::string string_member(const Json& object, const char* key, const char* fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  return it->get<std::string>();
}

bool bool_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  return it->get<bool>();
}

const Json& object_element(const Json& element) {
  // The library's own type error for an element that is not an object.
  if (!element.is_object()) (void)element.at("seq");
  return element;
}

// Read as no pictures, any of these would have the next save drop the whole collection.
constexpr StateShape kImagesShape[] = {
    {"rows", StateHolds::list},
    {"rows[]", StateHolds::object},
    {"awards", StateHolds::list},
    {"awards[]", StateHolds::object},
    {"actions", StateHolds::list},
    {"actions[]", StateHolds::object},
};

std::u16string first_units(std::u16string_view text, std::size_t limit) {
  return std::u16string(text.substr(0, std::min(limit, text.size())));
}

}  // namespace

std::optional<std::int64_t> picture_seq(std::string_view id) {
  // from_chars would accept a minus sign, so the first character after the "i" has to be a digit:
  // "i0" gives 1, "i-5" gives nothing.
  if (id.size() < 2 || id[0] != 'i' || id[1] < '0' || id[1] > '9') return std::nullopt;
  std::int64_t n = 0;
  const char* begin = id.data() + 1;
  const char* end = id.data() + id.size();
  const auto [ptr, ec] = std::from_chars(begin, end, n, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // The largest value parses, but adding 1 to it would overflow.
  if (n == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return n + 1;
}

// The inverse of picture_seq for numbers from 1 up: 4 gives "i3". A seq of 0 gives "i-1", which
// picture_seq does not read back.
std::string picture_id(std::int64_t seq) {
  // seq - 1 without overflow for the smallest value a hand-edited file may hold.
  if (seq == std::numeric_limits<std::int64_t>::min()) return "i-9223372036854775809";
  return "i" + std::to_string(seq - 1);
}

// `in_run` remembers that the current run already has its space, so "a", tab, newline, "b" becomes
// "a b".
std::u16string collapse_white_space(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  bool in_run = false;
  for (const char16_t unit : text) {
    if (is_js_space(unit)) {
      if (!in_run) out.push_back(u' ');
      in_run = true;
    } else {
      out.push_back(unit);
      in_run = false;
    }
  }
  return out;
}

PictureStore PictureStore::load(Callbacks callbacks, std::string_view text) {
  PictureStore store;
  store.callbacks = std::move(callbacks);
  if (text.empty()) return store;
  // Parsing is asked to report failure as a discarded value instead of throwing, which the next
  // line turns into an empty store.
  const Json root = Json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return store;

  const auto next = root.find("nextSeq");
  const double next_value = json_number(next == root.end() ? nullptr : &*next);
  // A nextSeq that does not read as a finite number restarts at 1; the pass over the rows below
  // then lifts it clear of the stored pictures.
  store.next_seq = std::isfinite(next_value) ? to_int64(next_value) : 1;

  if (const auto rows = root.find("rows"); rows != root.end() && rows->is_array()) {
    for (const Json& raw : *rows) {
      const Json& element = object_element(raw);
      PictureRow row;
      row.seq = seq_member(element, "seq");
      // The id is always derived from the seq and is not read from the file, so the two cannot
      // disagree.
      row.id = picture_id(row.seq);
      row.mime = string_member(element, "mime", "");
      row.status = string_member(element, "status", "pending");
      row.error = string_member(element, "error", "");
      row.summary = utf8_to_utf16(string_member(element, "summary", ""));
      row.description = utf8_to_utf16(string_member(element, "description", ""));
      row.created = number_member(element, "created", 0);
      row.bytes = to_uint64(number_member(element, "bytes", 0));
      row.displayed = bool_member(element, "displayed");
      store.rows.push_back(std::move(row));
    }
  }
  if (const auto awards = root.find("awards"); awards != root.end() && awards->is_array()) {
    for (const Json& raw : *awards) {
      const Json& element = object_element(raw);
      store.awards.push_back({string_member(element, "key", ""), seq_member(element, "seq")});
    }
  }
  if (const auto actions = root.find("actions"); actions != root.end() && actions->is_array()) {
    for (const Json& raw : *actions) {
      const Json& element = object_element(raw);
      store.actions.push_back({seq_member(element, "seq"), string_member(element, "verb", "")});
    }
  }
  for (PictureRow& row : store.rows) {
    // An inspection that was under way when the index was saved has no result here, so the picture
    // goes back to waiting for one.
    if (row.status == "inspecting") row.status = "pending";
    // The next upload must not take the sequence number, and so the blob, of a stored picture.
    if (row.seq >= store.next_seq) {
      // With nextSeq 5 and a row of seq 7 the next number becomes 8. At the largest value it stays
      // put, and add and add_reward then refuse new pictures.
      store.next_seq = row.seq == std::numeric_limits<std::int64_t>::max() ? row.seq : row.seq + 1;
    }
  }
  store.sort_rows();
  return store;
}

// Checks the text strictly first, then hands the same text to load, which parses it again. Empty
// text skips the checks and gives an empty store.
PictureStore PictureStore::load_file(Callbacks callbacks, std::string_view text) {
  if (!text.empty()) {
    const Json root = parse_state_json(text);
    if (!root.is_object()) throw std::invalid_argument("images.json is not a JSON object");
    check_state_shape(root, kImagesShape);
  }
  return load(std::move(callbacks), text);
}

void PictureStore::number_past(const std::vector<FoundBlob>& blobs) {
  for (const FoundBlob& blob : blobs) {
    // A blob of seq 9 moves a next_seq of 4 to 10, while lower blobs leave it alone.
    if (blob.seq >= next_seq) next_seq = blob.seq == std::numeric_limits<std::int64_t>::max() ? blob.seq : blob.seq + 1;
  }
}

std::size_t PictureStore::adopt(const std::vector<FoundBlob>& blobs) {
  std::size_t added = 0;
  for (const FoundBlob& blob : blobs) {
    // Numbers below 1 are passed over because their ids could not be looked up again through
    // picture_seq.
    if (blob.mime.empty() || blob.seq < 1) continue;
    // The test also sees rows added earlier in this loop, so two blobs with one number give one
    // row.
    if (std::any_of(rows.begin(), rows.end(), [&](const PictureRow& row) { return row.seq == blob.seq; })) continue;
    PictureRow row;
    row.seq = blob.seq;
    row.id = picture_id(blob.seq);
    row.mime = blob.mime;
    row.summary = kAwaitingSummary;
    row.created = blob.created;
    row.bytes = blob.bytes;
    rows.push_back(std::move(row));
    ++added;
  }
  // All blobs are passed on, including those skipped above, since their numbers are taken as well.
  number_past(blobs);
  sort_rows();
  return added;
}

std::string picture_mime_of(std::string_view head) {
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  // Bytes 4 to 7 hold the length field of the RIFF header and vary from file to file, so only the
  // tags on either side are compared.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// Ids are left out because load rebuilds them from the seq. The key order comes from the library's
// default object type, which sorts its keys.
std::string PictureStore::serialize() const {
  Json root = Json::object();
  Json action_list = Json::array();
  for (const PictureAction& action : actions) action_list.push_back({{"seq", action.seq}, {"verb", action.verb}});
  Json award_list = Json::array();
  for (const PictureAward& award : awards) award_list.push_back({{"key", award.key}, {"seq", award.seq}});
  Json row_list = Json::array();
  for (const PictureRow& row : rows) {
    row_list.push_back({{"bytes", row.bytes},
                        {"created", row.created},
                        {"description", utf16_to_utf8(row.description)},
                        {"displayed", row.displayed},
                        {"error", row.error},
                        {"mime", row.mime},
                        {"seq", row.seq},
                        {"status", row.status},
                        {"summary", utf16_to_utf8(row.summary)}});
  }
  root["actions"] = std::move(action_list);
  root["awards"] = std::move(award_list);
  root["nextSeq"] = next_seq;
  root["rows"] = std::move(row_list);
  // Texts that came from a file may hold invalid UTF-8; they are replaced, never thrown on.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json PictureStore::list_json() const {
  Json list = Json::array();
  for (const PictureRow& row : rows) {
    list.push_back({{"displayed", row.displayed ? 1 : 0},
                    {"error", row.error},
                    {"id", row.id},
                    {"status", row.status},
                    {"summary", utf16_to_utf8(row.summary)}});
  }
  return list;
}

bool PictureStore::is_reward(std::int64_t seq) const {
  return std::any_of(awards.begin(), awards.end(), [&](const PictureAward& award) { return award.seq == seq; });
}

std::string PictureStore::add(std::string_view bytes, std::string_view mime) {
  if (!accepted_picture(bytes, mime)) throw std::runtime_error(kBadPicture);
  std::size_t count = 0;
  std::uint64_t total = 0;
  for (const PictureRow& row : rows) {
    // Rewards count toward neither the number of uploads nor their total size.
    if (is_reward(row.seq)) continue;
    ++count;
    total += row.bytes;
  }
  // The 101st upload is refused, and so is any that takes the total past 134217728 bytes, which is
  // sixteen pictures of the full 8388608.
  if (count >= kUploadedPictureLimit || total + bytes.size() > kUploadedByteLimit) throw std::runtime_error(kFull);
  // Incrementing the largest value would overflow, so the last number is never handed out.
  if (next_seq == std::numeric_limits<std::int64_t>::max()) throw std::runtime_error(kFull);
  const std::int64_t seq = next_seq++;
  PictureRow row;
  row.seq = seq;
  row.id = picture_id(seq);
  row.mime = std::string(mime);
  row.summary = kAwaitingSummary;
  row.created = callbacks.clock ? callbacks.clock() : 0;
  row.bytes = bytes.size();
  // The blob is written before the row is added: if `save` throws, no row points to a missing
  // blob, and the only trace is a skipped number.
  if (callbacks.save) callbacks.save(seq, bytes);
  // Copied first, because the row is moved into the list on the next line.
  const std::string id = row.id;
  rows.push_back(std::move(row));
  sort_rows();
  display(id);
  return id;
}

// A new key stores a picture that is ready at once, since its description comes with it; a known
// key only displays its picture again and ignores the bytes and texts passed in.
std::string PictureStore::add_reward(std::string_view key, std::string_view bytes, std::string_view mime,
                                     std::u16string_view summary, std::u16string_view description) {
  if (key.empty() || trim_utf16(summary).empty() || trim_utf16(description).empty()) {
    throw std::runtime_error(kBadReward);
  }
  std::optional<std::int64_t> awarded;
  for (const PictureAward& award : awards) {
    if (award.key == key) {
      awarded = award.seq;
      break;
    }
  }
  // A known key needs no usable bytes, because its picture is already stored.
  if (!awarded && !accepted_picture(bytes, mime)) throw std::runtime_error(kBadPicture);
  if (!awarded && next_seq == std::numeric_limits<std::int64_t>::max()) throw std::runtime_error(kFull);
  // The reward takes the easel by erasing what stands there, uploads included, along with its
  // blob. The awarded picture itself is spared when its key comes again. The index stays put after
  // an erase, because the next row moves into that slot.
  for (std::size_t i = 0; i < rows.size();) {
    if (rows[i].displayed && (!awarded || rows[i].seq != *awarded)) {
      erase_row(i);
    } else {
      ++i;
    }
  }
  if (awarded) {
    const std::string id = picture_id(*awarded);
    display(id);
    return id;
  }
  const std::int64_t seq = next_seq++;
  PictureRow row;
  row.seq = seq;
  row.id = picture_id(seq);
  row.mime = std::string(mime);
  row.status = "ready";
  // White space is collapsed before the cut, so long runs of it do not use up the 120 units.
  row.summary = first_units(collapse_white_space(summary), kRewardSummaryUnits);
  row.description = first_units(description, kRewardDescriptionUnits);
  row.created = callbacks.clock ? callbacks.clock() : 0;
  row.bytes = bytes.size();
  if (callbacks.save) callbacks.save(seq, bytes);
  // The award is recorded only after the save, so a key whose blob could not be written still
  // counts as new.
  awards.push_back({std::string(key), seq});
  const std::string id = row.id;
  rows.push_back(std::move(row));
  sort_rows();
  display(id);
  return id;
}

void PictureStore::display(std::string_view id) {
  PictureRow* target = find_row(id);
  // The lookup comes before the flags are cleared, so an unknown id leaves the easel as it was.
  if (target == nullptr) throw std::runtime_error(kUnknown);
  for (PictureRow& row : rows) row.displayed = false;
  target->displayed = true;
  sort_rows();
}

// Compares numbers rather than text, so "i03" finds the same picture as "i3". If two rows share a
// number, the first in the list is returned.
const PictureRow* PictureStore::find(std::string_view id) const {
  const auto seq = picture_seq(id);
  if (!seq) return nullptr;
  for (const PictureRow& row : rows) {
    if (row.seq == *seq) return &row;
  }
  return nullptr;
}

// Dropping the const is sound here, because this method is not const and so the rows it points
// into are not either.
PictureRow* PictureStore::find_row(std::string_view id) { return const_cast<PictureRow*>(find(id)); }

void PictureStore::set_inspection(std::string_view id, std::string_view status, std::optional<std::u16string> summary,
                                  std::optional<std::u16string> description, std::u16string_view error) {
  PictureRow* row = find_row(id);
  // A result for a picture that has since been removed is dropped without an error.
  if (row == nullptr) return;
  row->status = std::string(status);
  // An absent summary or description keeps the stored text, while the error is replaced every
  // time, so an empty one clears it.
  if (summary) row->summary = std::move(*summary);
  if (description) row->description = std::move(*description);
  row->error = utf16_to_utf8(error);
  sort_rows();
}

void PictureStore::erase_row(std::size_t index) {
  // Copied out, because the row it comes from is gone by the end of this method.
  const std::int64_t seq = rows[index].seq;
  // A hand-edited index may give two rows one number: the blob stays while another row lists it.
  const auto shared = std::count_if(rows.begin(), rows.end(), [&](const PictureRow& row) { return row.seq == seq; });
  if (callbacks.remove && shared == 1) callbacks.remove(seq);
  // With the award gone, its key counts as new, and add_reward will store a fresh picture for it.
  std::erase_if(awards, [&](const PictureAward& award) { return award.seq == seq; });
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
}

void PictureStore::remove(std::string_view id) {
  const PictureRow* row = find(id);
  if (row == nullptr) return;
  // The rows lie side by side in memory, so the distance from the first one is the index.
  erase_row(static_cast<std::size_t>(row - rows.data()));
  sort_rows();
}

void PictureStore::clear() {
  if (callbacks.remove) {
    for (const PictureRow& row : rows) callbacks.remove(row.seq);
  }
  actions.clear();
  rows.clear();
  awards.clear();
}

// The heading counts all pictures off the easel while the entries stop at three: with five stored
// it says 5 and lists the newest three, relying on the order of `rows`.
std::u16string PictureStore::stored_pictures_block() const {
  std::vector<const PictureRow*> stored;
  for (const PictureRow& row : rows) {
    if (!row.displayed) stored.push_back(&row);
  }
  if (stored.empty()) return {};
  std::u16string text = u"\nSTORED PICTURES (" + utf8_to_utf16(std::to_string(stored.size())) + u"; newest 3)\n";
  for (std::size_t i = 0; i < stored.size() && i < kBlockEntries; ++i) {
    if (i > 0) text += u"\n";
    text += utf8_to_utf16(stored[i]->id);
    text += u"=";
    text += json_quote_u16(std::u16string_view(stored[i]->summary).substr(0, kBlockSummaryUnits));
    text += u";do=display";
  }
  text += u"\n";
  return text;
}

// Must follow any change that adds rows, since the listings take the front of the list as the
// newest. Rows with equal numbers keep their order. Pointers into `rows` may refer to another
// picture afterwards.
void PictureStore::sort_rows() {
  std::stable_sort(rows.begin(), rows.end(), [](const PictureRow& a, const PictureRow& b) { return a.seq > b.seq; });
}

}  // namespace quorin
