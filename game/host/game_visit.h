// The record of one trip of the companion out of its jar into a game: built by
// the game host when a session activates, owned by the game's runtime from
// construction on, asked for its return summary when the session ends.
// Transport thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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
  // Role "human" or "dog": a finished utterance that may be the departure words' answer.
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

}  // namespace quorin::game
