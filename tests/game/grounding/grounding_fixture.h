// A turn context and grounding request over one world message, for the tests.
#pragma once

#include "game/grounding/grounding_request.h"

#include <memory>
#include <string>

namespace quorin::game::grounding {

struct Turn {
  explicit Turn(const std::string& world, double now = 1000)
      : context(Json::parse(world), now), request(context) {}
  const Json* at(const char* first, const char* second = nullptr, const char* third = nullptr) const {
    return json_path(&context.snapshot(), first, second, third);
  }
  const Json* nearby(const char* section, std::size_t index) const {
    return &context.snapshot()[section]["nearby"][index];
  }
  TurnContext context;
  GroundingRequest request;
};

inline Json parse(const std::string& text) { return Json::parse(text); }

}  // namespace quorin::game::grounding
