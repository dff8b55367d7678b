#include "game/world/struck_tables.h"

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

Json voice(const char* style, const char* emotion, double intensity) {
  Json out = Json::object();
  out["style"] = style;
  out["emotion"] = emotion;
  out["intensity"] = intensity;
  return out;
}

}  // namespace

const Json& struck_emotions() {
  static const Json deltas = [] {
    Json out = Json::object();
    out["irritation"] = -0.25;
    out["sadness"] = 0.25;
    out["fear"] = 0.15;
    out["trust"] = -0.025;
    out["affection"] = -0.15;
    out["playfulness"] = -0.25;
    return out;
  }();
  return deltas;
}

const Json& struck_annoyed_emotion() {
  static const Json table = voice("annoyed", "fear", 0.65);
  return table;
}

const Json& struck_fear_emotion() {
  static const Json table = voice("annoyed", "fear", 0.8);
  return table;
}

const Json& struck_quiet_emotion() {
  static const Json table = voice("quiet", "sad", 0.9);
  return table;
}

const std::vector<std::string>& struck_stop_lines() {
  static const std::vector<std::string> lines = {
      "Stop that! What are you doing?",
      "Hey! Stop! What are you doing?",
      "Ow! Stop that! What has got into you?",
      "What\xE2\x80\x94 stop it! What do you think you are doing?",
  };
  return lines;
}

const std::vector<std::string>& struck_mad_lines() {
  static const std::vector<std::string> lines = {
      "Have you gone mad? I am your friend!",
      "Have you lost your mind? It is me! I am your friend!",
      "Why are you doing this? I am your friend!",
      "Are you mad? I am on your side! I am your friend!",
  };
  return lines;
}

const std::vector<std::string>& betrayal_lines() {
  static const std::vector<std::string> lines = {
      "I trusted you...",
      "You... I trusted you.",
      "I trusted you. Why...",
  };
  return lines;
}

}  // namespace quorin::game
