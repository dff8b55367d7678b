// Loading the tiny Pocket-layout models that tools/fixtures/pocket_models.py
// writes, with their NumPy-computed expectations.
#pragma once

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tts/pocket_runtime.h"
#include "tts/session.h"

namespace quorin::test {

inline std::string pocket_fixture(const std::string& name) { return std::string(QUORIN_POCKET_FIXTURES) + "/" + name; }

inline nlohmann::json pocket_expected(const std::string& model) {
  std::ifstream in(pocket_fixture(model) + ".expected.json");
  return nlohmann::json::parse(in);
}

// A session of a fixture model with the "pockettts" operators registered.
inline std::unique_ptr<pocket::Session> pocket_session(const std::string& model) {
  platform::ort::SessionOptions options = pocket::pocket_api().session_options(platform::ort::SessionConfig{});
  pocket::register_pocket_ops(options);
  return std::make_unique<pocket::Session>(pocket_fixture(model), options, model);
}

template <typename T>
std::vector<T> json_values(const nlohmann::json& array) {
  std::vector<T> out;
  for (const auto& v : array) out.push_back(v.get<T>());
  return out;
}

}  // namespace quorin::test
