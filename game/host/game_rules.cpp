/*
 * Compiles the utterance lexicon, then the command table, then the runtime rules; a lexicon
 * failure is rethrown with its name prefixed here, while build_named_rules receives the names of
 * the other two.
 */
#include "game/host/game_rules.h"

#include <stdexcept>
#include <string>

#include "game/commands/command_tables.h"
#include "game/intent/fast_classification.h"
#include "game/runtime/runtime_rules.h"

namespace quorin::game {

void build_game_rules() {
  try {
    build_classifier_rules();
  } catch (const std::exception& failure) {
    throw std::runtime_error(std::string("Utterance lexicon does not compile: ") + failure.what());
  }
  build_named_rules("Command table", commands::command_table_rules());
  build_named_rules("Game runtime", runtime_table_rules());
}

}  // namespace quorin::game
