// The record of one trip of the companion out of its jar into a game: built by
// the game host when a session activates, owned by the game's runtime from
// construction on, asked for its return summary when the session ends.
// Transport thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorin {
class CachedMemoryStore;
}

namespace quorin::game {

// The line the companion says when it leaves the jar, and how it says it.
struct Departure {
  std::string kind;
  std::string line;
  std::string mood;
};

class GameVisit {
 public:
  using ordered_json = nlohmann::ordered_json;

  struct Deps {
    std::function<double()> clock;   // the host's current time, ms
    std::function<double()> random;  // [0, 1)
    ordered_json turns = ordered_json::array();  // the jar history handed to the game
  };

  virtual ~GameVisit() = default;
  GameVisit(const GameVisit&) = delete;
  GameVisit& operator=(const GameVisit&) = delete;

  // Empty while the companion is not away.
  virtual std::string arrival_note() const = 0;
  // A value only on the call that starts the trip.
  virtual std::optional<Departure> departure(const ordered_json& world) = 0;
  virtual void observe(const ordered_json& world) = 0;
  virtual void record_event(const ordered_json& event) = 0;
  // A value only while the companion is away; ends the trip.
  virtual std::optional<ordered_json> return_summary(bool quiet) = 0;
  // Role "human" or "dog": a finished utterance of the human or a spoken line of the
  // companion during the game; keeps the shared dialogue current.
  virtual void note_jar_departure_words(const std::string& role, const std::string& text,
                                        const std::string& key) = 0;

  // Set by the host once the lease that carried handoff_text was granted.
  bool handoff_delivered = false;
  // Set by the runtime when a finished spoken reply answered the human.
  bool answered = false;
  // Holding a value means the companion is away.
  std::optional<double> departed_at;
  // A trip memory existed when the visit was built.
  bool returning = false;
  std::optional<std::string> departure_words;
  // The recent shared conversation, carried in the game prompt.
  std::string handoff_text;

 protected:
  GameVisit() = default;
};

// One trip note per key: replaced in place, new keys appended.
struct TripNote {
  std::string key;
  std::string text;
};

struct BossRecord {
  std::int32_t rank = 0;  // 1 faced, 2 defeated
  std::string text;
};

// The Tarnwick visit ("quorin_web"): the shared jar dialogue carried into the
// game and its handoff text, the departure words, the trip's places, danger and
// notes, and the return summary with its memories. The office visit derives from
// it for the shared dialogue. Texts are UTF-8; lengths count UTF-16 units.
class TarnwickVisit : public GameVisit {
 public:
  TarnwickVisit(CachedMemoryStore& store, Deps deps);

  std::string arrival_note() const override;
  std::optional<Departure> departure(const ordered_json& world) override;
  void observe(const ordered_json& world) override;
  void record_event(const ordered_json& event) override;
  std::optional<ordered_json> return_summary(bool quiet) override;
  // An empty key counts as none. The same for both visit kinds.
  void note_jar_departure_words(const std::string& role, const std::string& text,
                                const std::string& key) final;

  const std::vector<ordered_json>& shared_dialogue() const { return shared_turns; }
  const std::vector<TripNote>& notes() const { return trip_notes; }
  const std::vector<std::string>& visited_places() const { return places; }
  const std::optional<BossRecord>& boss_record() const { return boss; }
  const std::string& current_location() const { return location; }
  bool human_spoke_away() const { return human_spoke; }
  bool words_were_heard() const { return words_heard; }
  bool was_betrayed() const { return betrayed; }
  bool was_killed() const { return killed; }
  bool danger_seen() const { return in_danger; }
  const std::optional<std::string>& trophy_id() const { return trophy; }

 protected:
  double now() const { return clock ? clock() : 0; }
  double draw() const { return random ? random() : 0; }

  CachedMemoryStore& store;
  std::function<double()> clock;
  std::function<double()> random;
  std::vector<TripNote> trip_notes;
  std::vector<std::string> places;
  std::vector<std::string> place_keys;
  bool human_spoke = false;
  bool words_heard = false;
  bool betrayed = false;
  bool killed = false;
  bool in_danger = false;
  std::optional<std::string> trophy;
  std::optional<BossRecord> boss;
  std::string location;
  std::vector<ordered_json> shared_turns;

 private:
  void note_place(const ordered_json& value);
  void set_note(const std::string& key, const std::string& text);
  void drop_note(const std::string& key);
  const std::string* note(const std::string& key) const;
};

// The visit for a game id: the office visit for "brindlemoor", the Tarnwick
// visit for "quorin_web", none for any other id.
std::unique_ptr<GameVisit> make_game_visit(const std::string& game_id, CachedMemoryStore& store,
                                           GameVisit::Deps deps);

}  // namespace quorin::game
